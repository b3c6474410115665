// What the start-up does with a change a crash interrupted. Like the change's own undo, it
// restores by looking at what runs, not by replaying the change: the journal is read before
// anything else, and once the stacks are up (the active file brought up and routed, as a
// change's undo brings it back) each file the change left has its stack taken down unless it is
// the active file's own compose project, which the start-up's `up` has replaced anyway. The
// active compose file is the record of what serves: a change whose install rename happened is
// finished (its record and kept previous file), any other is undone. Runs on the main thread
// before the port opens.
#pragma once

#include <optional>
#include <string_view>

#include "service/record/server.hpp"
#include "tasks/journal.hpp"

namespace belvane {

// Reads the journal and settles the files of an interrupted change: an install that happened
// gets its release record and previous file, one that did not loses its half-made link and
// staged record. Checks the release record against the active file's digest and repairs it,
// from the journal where that explains it, with a log line. Returns the journal, for
// finishRecovery; never fails (an unreadable journal is logged and left alone).
std::optional<Journal> startRecovery(const server& s);

// After the stacks are up and the proxy routed to `activeContainer`: takes down the stack of
// each file the interrupted change (and earlier failed ones) left, unless it is the active
// project, and removes those files, then the journal. A stack that cannot be taken down keeps
// its file and the journal for the next start. With no journal at all, a change interrupted
// before it kept one (under an older release) may have left the parked file and its download:
// the parked file goes (its stack too when it runs in a project of its own), and so does each
// download of the application whose stack runs in a project of its own; a download with
// nothing of its own up is left alone. Logs each step; never fails.
void finishRecovery(const server& s, const std::optional<Journal>& journal,
                    std::string_view activeContainer);

}  // namespace belvane
