// Serves the OS layer's sent messages from the Qt event loop of the
// application's thread: peer commands from the other copy, the worker's
// display updates and its message-box requests all arrive this way.
//
// Contract: InstallLayerEventPump, called on the QCoreApplication's thread,
// watches the layer's descriptor of that thread with a QSocketNotifier owned
// by the application object and calls os::ServeSentMessages() whenever it is
// readable. Calling it again does nothing. It returns false, and installs
// nothing, without an application object, on another thread, or when the
// layer has no descriptor to watch.
#pragma once

bool InstallLayerEventPump();
