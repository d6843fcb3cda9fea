// A write to a connection whose other end has gone (the X server ended, a
// closed stderr pipe) fails with EPIPE instead of killing the process with
// SIGPIPE: the X library writes to its socket without MSG_NOSIGNAL, and a
// write that comes before its reader thread has seen the server go would
// otherwise end the copy at once, without its farewell and with status 141
// in place of the lost connection's 1.
//
// Contract: called once, at the start of main, before any thread exists
// (the disposition is the process's). False, with the failing call and its
// errno said on stderr, when it could not be set.
#pragma once

bool IgnoreBrokenPipes();
