/*
 * Lists mounted file systems from the kernel's mount table, sorts them into kinds by type name,
 * and asks statvfs for a volume's space. Each table line is split at blanks, its mount point and
 * type are unescaped, and the type is then looked up in fixed lists. Malformed lines are skipped,
 * and a table that cannot be opened gives an empty list.
 */
#include "platform/volumes.hpp"

#include <sys/statvfs.h>

#include <array>
#include <fstream>
#include <iterator>

namespace dh::platform {
namespace {

// Decodes the "\040"-style octal escapes the kernel uses for blanks and the like in paths.
std::string unescape(std::string_view field) {
  auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      // Three digits of three bits each: \040 is 4 << 3 = 32, a blank.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Runs of blanks give no empty fields. The parts are views into `line`, so its text must outlive
// them.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    parts.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return parts;
}

}  // namespace

// Names are compared whole and with case. A type in none of the lists counts as Local, which
// covers ext4 but also any FUSE type not named here.
VolumeKind classify_fs_type(std::string_view t) {
  static constexpr std::array<std::string_view, 4> ram = {"tmpfs", "ramfs", "devtmpfs", "hugetlbfs"};
  static constexpr std::array<std::string_view, 13> network = {"nfs",  "nfs4", "cifs",   "smb3",      "smbfs",
                                                               "ncpfs", "afs", "ceph",   "coda",      "lustre",
                                                               "glusterfs", "davfs", "sshfs"};
  static constexpr std::array<std::string_view, 3> network_fuse = {"fuse.sshfs", "fuse.rclone", "fuse.glusterfs"};
  // Kernel views, plus the read-only formats of optical discs.
  static constexpr std::array<std::string_view, 22> pseudo = {
      "proc",   "sysfs",   "devpts",   "cgroup",      "cgroup2", "securityfs", "debugfs",    "tracefs",
      "pstore", "bpf",     "mqueue",   "configfs",    "fusectl", "binfmt_misc", "autofs",    "efivarfs",
      "rpc_pipefs", "nsfs", "selinuxfs", "nfsd",      "iso9660", "udf"};
  for (auto r : ram)
    if (t == r) return VolumeKind::Ram;
  for (auto n : network)
    if (t == n) return VolumeKind::Network;
  for (auto n : network_fuse)
    if (t == n) return VolumeKind::Network;
  for (auto p : pseudo)
    if (t == p) return VolumeKind::Pseudo;
  return VolumeKind::Local;
}

std::vector<Volume> parse_mountinfo(std::string_view text) {
  // "36 35 98:0 /root /mnt1 rw,noatime master:1 - ext3 /dev/root rw": the mount point is the
  // fifth field, the type the first field after the lone "-".
  std::vector<Volume> volumes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto fields = split_blanks(text.substr(pos, end - pos));
    pos = end + 1;
    // Six fixed fields and the "-" are the least a usable line has.
    if (fields.size() < 7) continue;
    // The number of optional fields before the "-" varies, so it is searched for from index 6. In
    // the example above, master:1 sits at 6, the dash at 7 and ext3 at 8.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    Volume v;
    // Decoded only after the split; a blank restored earlier would have cut the path into two
    // fields.
    v.mount_point = unescape(fields[4]);
    v.fs_type = unescape(fields[dash + 1]);
    v.kind = classify_fs_type(v.fs_type);
    volumes.push_back(std::move(v));
  }
  return volumes;
}

std::vector<Volume> mounted_volumes() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_mountinfo(text);
}

std::optional<VolumeSpace> volume_space(const std::string& mount_point) {
  struct statvfs st{};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is reported as 0.
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Widened before multiplying, so that large volumes do not overflow where the block counts are
  // 32 bits wide. 1000 blocks of 4096 bytes give 4096000.
  return VolumeSpace{static_cast<uint64_t>(st.f_bavail) * unit, static_cast<uint64_t>(st.f_blocks) * unit};
}

}  // namespace dh::platform
