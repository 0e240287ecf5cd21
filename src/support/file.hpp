// Small files and folders: a whole file read with a size bound, a file
// replaced or copied in one step, and a folder private to this user.
//
// Errors are the system's text, "Permission denied (os error 13)", or say
// what was wrong with the path; callers put their own context in front.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace tw {

// The whole file; "{path} is larger than {max_bytes} bytes" when it holds
// more. Nothing past the bound is read into memory.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole file when it is a regular one (or a link to one): anything
// else, a FIFO, socket or device, is "{path} is not a regular file" and is
// opened, if at all, without blocking. A size above `max_bytes` is refused
// before anything is read.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// At most the first `max_bytes` of the file: for files whose size is not
// known before they are read (/proc) and of which the start is enough.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// The temporary name a write to `path` goes through: a hidden file beside
// it, ".{name}.{pid}-{random}.tmp", so that the rename stays on one file
// system and two writers never share one.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Removes the temporary files of writes to `path` (temporary_path_for) that
// processes now gone left behind: writes cut short by a crash or a kill.
// Those of running processes stay.
void remove_stale_temporaries(const std::filesystem::path& path);

// Replaces `path` with `bytes` in one step: the bytes go to a temporary file
// beside it (temporary_path_for), are synced, and the file is renamed over
// `path`. A failure leaves the old file whole and no temporary file behind.
// An existing file keeps its mode; a new one gets `mode` less the umask.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               mode_t mode = 0666);

// Replaces `to` with a copy of `from` in the same way; the copy gets exactly
// `mode` (an executable: 0755).
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                              mode_t mode);

// Replaces `to` with the file at `from` as it is now, leaving `from` in
// place: a second name of the same file (a hard link, which needs no read
// access and copies nothing) where the file system allows, else a copy of
// a regular file with mode 0600. `to` must be in the same folder as `from`
// for the link. A folder is "{from} is a folder".
Result<void> keep_file_as(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` with its parents; `dir` itself gets mode 0700. An existing
// `dir` must be a folder (not a link) of this user: "{dir} is not a folder",
// "{dir} belongs to another user"; wider permissions are narrowed to 0700.
// A folder that another user made in a shared place could hold their files.
Result<void> make_private_folder(const std::filesystem::path& dir);

}  // namespace tw
