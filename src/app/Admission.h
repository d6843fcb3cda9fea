// Admission of a starting copy: finds a running copy, refuses a third, and
// announces a second to the first; later the farewell to the peer.
//
// Two rules beyond finding and refusing, on purpose:
// - Copies started at the same moment are admitted one after the other: a
//   per-user start-up lock is held from the search for a running copy until
//   the window is published. Without it two copies that start together miss
//   each other's window and both run unpaired.
// - The admission mutex is let go of when the peer leaves (see
//   ui/pairing/Pairing.h), not only at this copy's end.
#pragma once

#include <string>

#include "os/base/WinTypes.h"

enum class AdmissionResult { Admitted, Refused };

class CopyLife;
class Pairing;

class Admission {
 public:
  // Tells `pairing` the peer it finds and hands it the admission mutex.
  explicit Admission(Pairing& pairing) : pairing_(pairing) {}
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Runs before the main window exists. Sets the pairing's peer. On Refused the
  // program ends without a window. Only an admission mutex that already
  // exists refuses; when a mutex cannot be had at all, this copy runs (alone,
  // for the admission mutex), and Notice() says which call failed and why.
  // An end requested during the wait for the start-up lock (`end`, the
  // copy's closing state) ends it.
  AdmissionResult Run(const CopyLife& end);
  // What went wrong on the way, for the user; empty when nothing did. Also
  // said on stderr as it happens.
  // Whether this copy stays out of pairing (too few descriptors, see
  // DescriptorRoom.h): it looked for no copy, and its window must not be
  // found by one.
  bool Alone() const { return alone_; }
  const std::string& Notice() const { return notice_; }
  // Called once the main window is published, so that copies starting at the
  // same moment see each other.
  void WindowPublished();
  // After the message loop: the farewell notices to a known peer, then the
  // admission mutex is released when this copy created it. From here on
  // every send of the window thread gives up after a quarter of a second on
  // a peer that does not answer, so that closing always completes.
  void Farewell();

 private:
  void TakeStartupLock(const CopyLife& end);
  void ReleaseStartupLock();
  void AddNotice(const std::string& text);

  Pairing& pairing_;
  // The per-user start-up lock, held from the search for a running copy
  // until this copy's window can be found; 0 when not held.
  os::HANDLE startupLock_ = 0;
  std::string notice_;
  bool alone_ = false;
};
