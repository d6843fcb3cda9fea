// The window thread's waits keep the window alive.
//
// Every wait of the window thread that serves sent messages (the wait for a
// process behind "Ok", the waits for the worker in Stop and when the window
// goes, the wait inside a send to the other copy) runs Qt's event loop
// instead of blocking in ppoll: the window paints, the accessibility bridge
// and the window system's events (pings, close requests) are answered,
// timers and the termination signals' notifier run, the layer's sent
// messages are served, and the worker's message boxes take clicks and keys.
// Only user input to the main window waits: it is held back while a wait
// runs and handled afterwards in the order it came, once no wait runs and no
// modal dialog of this thread blocks the window. Nothing is dropped. The
// busy cursor over the window says that a wait runs.
//
// Closing: RequestClose ends every wait in progress at once (the layer
// reports ERROR_CANCELLED, and the handler returns without its report),
// closes this thread's modal dialogs, and makes every wait and message
// dialog begun until the message loop has ended give up at once as well.
// EndCloseRequest, called once the message loop has ended, lets the waits of
// the ordinary close (the farewell's sends, the wait for the worker) run
// normally; a second request during them ends them too.
//
// Everything here runs on the window thread only: the first call names it,
// and a call on any other thread stops the program (os/base/ThreadChecker.h).
#pragma once

#include <functional>

class QObject;
class QWidget;

// Installs the waits for the calling thread (the application's), and the
// holding back of user input. Calling it again does nothing. False without
// an application object or on another thread.
bool InstallEventLoopWaits();

// User input to `window` (a top-level widget) is held back while a wait runs,
// and the window shows the busy cursor meanwhile.
void HoldInputDuringWaits(QWidget* window);
// The first live window whose input is held back (the main window), or null;
// the window the message dialogs are modal to.
QWidget* InputHeldWindow();

// Tells the waits that the layer's sent messages were handled, so that each
// wait in progress looks again at what it waits for.
void NotifySentMessagesServed();

// Runs `action` from the event loop once no wait runs and no modal dialog of
// this thread blocks the window, in order behind the input held so far; never
// inside a wait, however deep the handler that asks is nested. Dropped when
// `context` goes first and when the program closes.
void RunWhenNoWaitRuns(QObject* context, std::function<void()> action);

// A handler the user asked for, by whatever route (a click, a key, a screen
// reader's press): runs at once when nothing keeps the window waiting, else
// as RunWhenNoWaitRuns, in the order asked. Nothing runs while closing.
void RunNowOrWhenNoWaitRuns(QObject* context, std::function<void()> action);

// A modal dialog of this thread has closed: input held back meanwhile goes
// to the window once control is back in an event loop.
void ModalDialogClosed();

void RequestClose();
bool CloseRequested();
void EndCloseRequest();

// How many waits are running now, nested ones included; for tests.
int RunningWaits();
