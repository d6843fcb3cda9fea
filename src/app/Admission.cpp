// Placeholder until copies coordinate: every copy runs alone.
#include "app/Admission.h"

Admission::~Admission() = default;
AdmissionResult Admission::Run() { return AdmissionResult::Admitted; }
void Admission::WindowPublished() {}
void Admission::Farewell() {}
