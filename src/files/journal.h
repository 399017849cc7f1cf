// The systemd journal as the agent reaches it: its standard error, when
// systemd has connected that to the journal.
#pragma once

namespace tavrel {

// True when standard error is the journal stream that systemd announced in
// JOURNAL_STREAM ("device:inode").
bool stderrIsJournal();

}  // namespace tavrel
