// Whether the threads the program starts with can be made.
//
// The toolkit makes threads of its own and waits for them: the X
// connection's reader as it starts, the session bus's as the window is made
// (the accessibility bridge asks for the bus). Where one of them cannot be
// made, it waits for ever before any window shows, deaf to SIGTERM. The
// threads the program makes later (the worker, the sender of the Timeline's
// events) each say so when they cannot be made, and the program goes on
// without them. The limits that keep threads from being made are the user's
// number of processes (ulimit -u, threads count) and the address space
// (ulimit -v, each thread's stack).
#pragma once

enum class StartThreads { Enough, TooFew };

// Asks the system for room for the toolkit's threads, all at once; where
// there is none, says so on stderr, once. Call first thing in main, before
// any thread of the program.
StartThreads CheckStartThreads();
