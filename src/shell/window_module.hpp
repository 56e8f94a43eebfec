#pragma once
// The seam between the program and its window module: the program's window role opens the module
// beside its executable and calls its one entry; no other role loads the toolkit. Nothing here
// touches GTK.
#include <string_view>

namespace dh::window_module {

// The module's file name, in the executable's folder.
inline constexpr std::string_view file_name = "duskharbor-setup-window.so";
inline constexpr const char* entry_name = "dh_window_main";

// How the entry ends: the event loop ran until the last window was gone (the jobs are cancelled,
// tasks may still be on their threads), or no display could be opened (nothing was shown or
// written; the entry wrote why into `reason`). Its fatal stops end the process themselves.
inline constexpr int closed = 0;
inline constexpr int no_display = 1;

// int dh_window_main(char* reason, unsigned long reason_size): `reason` gets a NUL-terminated
// text, cut to fit.
using Entry = int (*)(char* reason, unsigned long reason_size);

}  // namespace dh::window_module
