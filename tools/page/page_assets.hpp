// The page's style sheet and script (`html`), kept as files of their own in
// page/ and compiled into the tool, so a page needs nothing beside itself.
#pragma once

namespace cli {

extern const char kPageStyle[];
extern const char kPageScript[];

}  // namespace cli
