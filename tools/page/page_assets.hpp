// The pages' style sheet and scripts, kept as files of their own in
// page/ and compiled into the tool, so a page needs nothing beside itself.
#pragma once

namespace cli {

extern const char kPageStyle[];
extern const char kPageKit[];       // what the pages' scripts share (pageKit())
extern const char kPageScript[];    // the page of a run (`html`)
extern const char kHistoryScript[];  // the page of runs over time (`history -o`)

}  // namespace cli
