// Which change in a drive's tree is news for its index: the one rule that every platform's
// watcher asks, so that what a commit reads again never depends on the platform.
#pragma once

#include <string_view>

namespace idx {

// One change the system told of, in the watcher's words.
struct Change {
  std::string_view name;          // the entry's name in its folder; empty: the folder itself
  bool dir = false;               // the entry is a directory
  bool attributes = false;        // only its attributes changed: nothing made, removed, renamed
  bool in_index_folder = false;   // its folder is the one that holds the drive's index
  bool in_hidden_folder = false;  // its folder lies in a dot-folder, which no walk enters
  bool gone = false;              // it is no longer there, as far as the watcher looked
};

// True when a walk may record something else after it: an entry made, removed or renamed,
// a directory's attributes (which decide whether it is recorded), a folder's own. Not news:
// a dot-folder's changes and those within one, a file's attributes (a file is recorded
// whatever they are), and what a commit itself does in the index's folder: its files, its
// folder of stamps, and the temporary name that ReplaceFileW gives the old file under Wine.
bool is_news(const Change& c);

}  // namespace idx
