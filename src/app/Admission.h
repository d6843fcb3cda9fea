// Admission of a starting copy: finds a running copy, refuses a third, and
// announces a second to the first; later the farewell to the peer.
#pragma once

#include "os/WinTypes.h"

enum class AdmissionResult { Admitted, Refused };

class Admission {
 public:
  Admission() = default;
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Runs before the main window exists. Sets PeerWindow. On Refused the
  // program ends without a window.
  AdmissionResult Run();
  // Called once the main window is published, so that copies starting at the
  // same moment see each other.
  void WindowPublished();
  // After the message loop: the farewell notices to a known peer, then the
  // admission mutex is released when this copy created it.
  void Farewell();
};
