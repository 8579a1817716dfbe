// The line the exporter writes when it ends otherwise than by returning from main: on a
// signal whose default is to end the process, on a failure of the HTTP library, or on an
// exception nothing caught. Each writes "stat_exporter: ending on SIGNAME" or "stat_exporter:
// ending: reason" and then ends as it would have without it, so that the exit status and any
// core dump are those of the cause.
#pragma once

// Installs the handlers; before any thread is started. SIGPIPE is ignored from then on, so
// that a line to a standard error nobody reads cannot end the exporter.
void write_a_line_at_every_end();

// The line for an ending signal that the serving loop takes itself (SIGINT, SIGTERM).
void write_ending_signal(int signo);
