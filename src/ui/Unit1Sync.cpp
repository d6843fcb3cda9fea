// Placeholder until copies coordinate: Start, Stop and the peer commands do nothing yet.
#include "ui/Unit1.h"

void TQarnOsLab3MainWindow::Button3Click() {}
void TQarnOsLab3MainWindow::Button4Click() {}
os::LRESULT TQarnOsLab3MainWindow::PeerCommand(os::UINT, os::WPARAM, os::LPARAM) { return 0; }
void TQarnOsLab3MainWindow::GreetPeer() {}
void TQarnOsLab3MainWindow::StopWorkerOnDestroy() {}
