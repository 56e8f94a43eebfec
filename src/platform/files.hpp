#pragma once
// A small file layer over the operating system's calls. Every error text ends with the
// system's own description and its number: "{message} (os error {code})".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/os_error.hpp"
#include "platform/result.hpp"

namespace dh::platform {

class File {
 public:
  enum class Mode {
    Read,            // existing file, reading only
    CreateTruncate,  // writing; created when missing, emptied when present
    Append,          // existing file, writes go to its end
    WriteExisting,   // existing file, writing only; neither created nor truncated
  };

  static Result<File> open(const std::filesystem::path& path, Mode mode);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }

  // Up to buffer.size() bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // Up to buffer.size() bytes from offset; the current position does not move. 0 past the end.
  Result<std::size_t> pread(std::span<char> buffer, std::uint64_t offset);
  // Writes every byte at the current position.
  Result<void> write(std::string_view bytes);
  // Writes every byte at the given offset; the current position does not move.
  Result<void> pwrite(std::string_view bytes, std::uint64_t offset);
  // Data reaches the storage device (fdatasync).
  Result<void> sync();
  // Reserves the blocks of [0, length) without writing them, and makes the file that long.
  // Where the file system cannot reserve, the length is set alone (a sparse file).
  Result<void> allocate(std::uint64_t length);
  Result<void> set_length(std::uint64_t length);
  Result<std::uint64_t> length() const;
  Result<void> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The length of the file at path.
Result<std::uint64_t> file_length(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);
// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);
// Writes the whole file, creating or truncating it.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes a sibling first and renames it over path, so readers see the old or the new content whole.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);
Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file; a missing file is an error too (callers that do not care ignore it).
Result<void> remove_file(const std::filesystem::path& path);
// Creates the folder with all missing ancestors; an existing folder is success.
Result<void> create_dirs(const std::filesystem::path& path);

}  // namespace dh::platform
