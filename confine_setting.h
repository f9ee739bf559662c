// PELLUXD_CONFINE, until it joins the other settings.
#pragma once

namespace pellux {

// PELLUXD_CONFINE: "on" (the default) or "off". Prints a "pellux, " line
// and returns false for anything else.
bool loadConfineSetting(bool& on);

}  // namespace pellux
