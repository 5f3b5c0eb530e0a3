// How the shell writes paths, addresses and the system's own texts into its
// Arabic sentences: each as a left-to-right run isolated from the sentence
// around it, so a right-to-left layout keeps "/home/..." in its order instead
// of moving its slashes and words about.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestov::desktop {

// `text` between U+2066 (left-to-right isolate) and U+2069 (pop isolate).
std::string ltr_isolated(std::string_view text);

// A path in the system's display form (bytes that are not UTF-8 shown as
// U+FFFD), isolated left to right.
std::string shown_path(const std::filesystem::path& path);

}  // namespace kestov::desktop
