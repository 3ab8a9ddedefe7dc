// The web pages of the system log and the protocol log: the ring (/log, /log_clear), the log
// files (/log_history with and without a file, /log_savefile, /log_del) and the syslog settings
// (/syslog, /syslog_save).
//
// The pages own only the markup. Everything they show comes from the data functions of
// syslog.h and protolog.h and the settings, which copy under their own locks and return the
// copies, so no log lock is held while a page is sent to a client that may be slow. File names
// from a request reach the log folder only through those functions, which refuse anything but a
// plain name in that folder and never delete the file being written.
//
// Every text that did not come from this program (log texts, file names, settings typed on the
// page) is HTML-escaped; a file name in a link is also URL-encoded.
//
// Threads: the pages run on the thread "HTTP server"; registration on whichever thread composes
// the program (deckhost: the window thread at start-up). The pages hold no state of their own.
#pragma once

// Any thread, once: registers the five log pages (frame and login as each needs) and, when the
// protocol log is running, "/syslog" and "/syslog_save". Called once at start, after the page
// dispatcher is in.
void LogPages_Register();
