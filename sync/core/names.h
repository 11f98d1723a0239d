#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "sync/core/records.h"

namespace velto {

// The longest name, in bytes, that a local file system takes for one file or folder.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// Why a file or folder of this name stays out of every pass on both sides, or nothing when it
// can be carried either way: "/", a NUL byte, "." or "..", bytes that are not UTF-8, U+FFFD
// (what such bytes read as, so two names could become one), a control character (it would
// break the lines a pass prints), more than NAME_MAX_BYTES bytes. The local scan and the
// server listing both leave such a name out with all below it, so that no pass uploads,
// downloads, deletes or journals it. The text completes "its name ...".
std::optional<std::string_view> unsyncable_name(std::string_view name);

// True when some "/"-separated piece of the relative path `rel` is unsyncable.
bool through_unsyncable_name(std::string_view rel);

// Forgets the journal entries of paths through an unsyncable name: a pass that cannot see
// them on either side must not carry out a deletion on their behalf.
void drop_unsyncable(Journal& journal);

// Says on standard error that `path` `where` ("in the local folder", "on the server") stays
// out of synchronisation because its name `why` (a text of unsyncable_name); each such line
// once per process, however often the name is met. Safe from any thread.
void warn_unsyncable(std::string_view path, std::string_view where, std::string_view why);

// The same for a symbolic link at `path` in the local folder, which no pass follows, sends,
// replaces or deletes: "• Not synchronised: "docs/key" in the local folder: it is a symbolic
// link", once per process.
void warn_symlink(std::string_view path);

}  // namespace velto
