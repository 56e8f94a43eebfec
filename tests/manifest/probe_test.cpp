/*
 * Checks how facts about the machine are gathered: graphics adapters, system version, disk
 * figures, and the JSON profile that holds them. The parsers and the volume matching run on fixed
 * tables, while the disk tests compare with what the system itself reports. FakeTools puts scripts
 * named nvidia-smi and powershell first on the PATH, so the real probe code starts them and the
 * tests choose what they print, how they exit and whether they hang. The last test runs the test
 * driver as a separate process.
 */
#include "manifest/probe.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "platform/numbers.hpp"
#include "support/scratch.hpp"

namespace dh {
namespace {

using namespace std::chrono_literals;
using dh::test::ScratchDir;
using dh::test::ScopedEnv;
using platform::Volume;
using platform::VolumeKind;

// GiB divides by 2^30 and GB by 10^9; rounding to one decimal comes after that. 16884199424 / 2^30
// is about 15.72 and gives 15.7, while 123456789012 / 10^9 is about 123.46 and gives 123.5.
TEST(ProbeUnits, ScaleFirstThenOneDecimalHalvesAwayFromZero) {
  EXPECT_EQ(gib_one_decimal(17'179'869'184.0), 16.0);
  EXPECT_EQ(gib_one_decimal(16'884'199'424.0), 15.7);
  EXPECT_EQ(gib_one_decimal(1'073'741'824.0), 1.0);
  EXPECT_EQ(gb_one_decimal(123'456'789'012.0), 123.5);
  EXPECT_EQ(gb_one_decimal(999'999'999.0), 1.0);
  EXPECT_EQ(gb_one_decimal(50'000'000.0), 0.1);  // 0.05 GB: the half goes up
  EXPECT_EQ(gb_one_decimal(0.0), 0.0);
}

// The text before the first comma is the name and the second piece is the memory in MiB: 24564 /
// 1024 is about 23.99 and gives 24.0. A figure that is no plain finite decimal number leaves the
// memory empty but keeps the adapter. An empty line still gives a record, with an empty name.
TEST(ParseNvidiaLine, Table) {
  struct Case {
    const char* line;
    const char* name;
    std::optional<double> vram;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 4090, 24564", "NVIDIA GeForce RTX 4090", 24.0},
      {"  Tesla T4 ,15360 ", "Tesla T4", 15.0},
      {"NVIDIA A100, [N/A]", "NVIDIA A100", std::nullopt},
      {"Quadro, 8192, extra, pieces", "Quadro", 8.0},
      {"Only a name", "Only a name", std::nullopt},
      {"GPU, +2048", "GPU", 2.0},
      {"GPU, 1.5e3", "GPU", 1.5},
      {"GPU, 0x10", "GPU", std::nullopt},
      {"GPU, inf", "GPU", std::nullopt},
      {"GPU, +-5", "GPU", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Gpu g = parse_nvidia_line(c.line);
    EXPECT_EQ(g.name, c.name) << c.line;
    EXPECT_EQ(g.vram_gb, c.vram) << c.line;
  }
}

// Lines hold a name, a bar and a size in bytes. The size is a 32-bit figure that cannot show 4 GiB
// or more, so from 4200000000 up it counts as unknown; 4199999999 is just below and gives 3.9.
// Zero, negative and unreadable sizes are unknown too. A line without a bar or a name, or one for
// a Microsoft basic or remote adapter, gives no record.
TEST(ParseCimLine, Table) {
  struct Case {
    const char* line;
    std::optional<std::string> name;  // nullopt: skipped
    std::optional<double> vram;
  };
  const Case cases[] = {
      {"AMD Radeon RX 6600|1073741824", "AMD Radeon RX 6600", 1.0},
      {" Intel UHD Graphics 630 | 2147483648 ", "Intel UHD Graphics 630", 2.0},
      {"Big card|4293918720", "Big card", std::nullopt},  // 4 GiB less 1 MiB: a wrapped figure
      {"Edge card|4200000000", "Edge card", std::nullopt},
      {"Below edge|4199999999", "Below edge", 3.9},
      {"Zero|0", "Zero", std::nullopt},
      {"Nothing|", "Nothing", std::nullopt},
      {"Negative|-5", "Negative", std::nullopt},
      {"Microsoft Basic Display Adapter|0", std::nullopt, std::nullopt},
      {"Microsoft Remote Display Adapter|1073741824", std::nullopt, std::nullopt},
      {"remote-ready card|1073741824", "remote-ready card", 1.0},  // the skip tests are case-sensitive
      {"No separator 1073741824", std::nullopt, std::nullopt},
      {"  |1073741824", std::nullopt, std::nullopt},
      {"a|b|c", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto g = parse_cim_line(c.line);
    if (!c.name) {
      EXPECT_FALSE(g.has_value()) << c.line;
      // A skipped row has no record to look at, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(g.has_value()) << c.line;
    EXPECT_EQ(g->name, *c.name) << c.line;
    EXPECT_EQ(g->vram_gb, c.vram) << c.line;
  }
}

// Build 22000 is the first that turns "Windows 10" into "Windows 11", at each place where more
// text follows; the bare "Windows 10" stays. A leading plus is accepted, but trailing letters, an
// empty text or a number too large for the type leave the name unchanged. Without a product name
// the result is empty.
TEST(OsVersion, WindowsElevenRule) {
  struct Case {
    std::optional<std::string> product, build;
    std::string want;
  };
  const Case cases[] = {
      {"Windows 10 Pro", "22631", "Windows 11 Pro"},
      {"Windows 10 Pro", "+22000", "Windows 11 Pro"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10", "22631", "Windows 10"},
      {"Windows 10 Home / Windows 10 N", "22000", "Windows 11 Home / Windows 11 N"},
      {"Windows 10 Pro", "22631a", "Windows 10 Pro"},
      {"Windows 10 Pro", "", "Windows 10 Pro"},
      {"Windows 10 Pro", "+", "Windows 10 Pro"},
      {"Windows 10 Pro", "99999999999", "Windows 10 Pro"},  // overflow counts as 0
      {"Windows 10 Pro", std::nullopt, "Windows 10 Pro"},
      {std::nullopt, "22631", ""},
      {"Debian GNU/Linux 12 (bookworm)", "0", "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_version_from(c.product, c.build), c.want) << c.want;
}

TEST(ProfileJson, KeysUnitsAndNulls) {
  MachineProfile p;
  p.os = "windows";
  p.os_version = "Windows 11 Pro";
  p.arch = "x86_64";
  p.hostname = "box";
  p.cpu = "CPU";
  p.cores = 16;
  // JSON has no form for infinity or NaN, so such figures have to come out as null.
  p.ram_gb = std::numeric_limits<double>::infinity();
  // Covers a figure, a missing figure and NaN; the last two look the same in the output.
  p.gpus = {Gpu{"A", 24.0}, Gpu{"B", std::nullopt}, Gpu{"C", std::nan("")}};
  p.disk_free_gb = 12.5;
  nlohmann::json j = p;
  // Compares the whole text, so key names, their alphabetical order and the nulls are all fixed.
  // Unset fields such as appleChip appear as null and are not left out.
  EXPECT_EQ(j.dump(),
            R"({"appleChip":null,"appleGen":null,"arch":"x86_64","cores":16,"cpu":"CPU","diskFreeGb":12.5,)"
            R"("diskTotalGb":null,"gpus":[{"name":"A","vramGb":24.0},{"name":"B","vramGb":null},)"
            R"({"name":"C","vramGb":null}],"hostname":"box","isDgx":false,"os":"windows",)"
            R"("osVersion":"Windows 11 Pro","ramGb":null})");
  EXPECT_TRUE(j["cores"].is_number_unsigned());
}

// The result lists the index of each volume whose mount point is the path or a folder above it,
// longest first. Of two mounts on the same folder, the later one comes first because it hides the
// earlier.
TEST(MatchingVolumes, LongestMountPointWins) {
  std::vector<Volume> v = {
      {"/", "ext4", VolumeKind::Local},            // 0
      {"/mnt/data", "ext4", VolumeKind::Local},    // 1
      {"/mnt/data/deep", "xfs", VolumeKind::Local},  // 2
      {"/mnt/Ünï", "ext4", VolumeKind::Local},     // 3
      {"/mnt/data", "btrfs", VolumeKind::Local},   // 4: mounted on top of 1
  };
  // Gives the index of the best match, or nothing for an empty list, where front() would be
  // undefined.
  auto best = [&](std::string_view path) -> std::optional<size_t> {
    auto m = matching_volumes(path, v);
    if (m.empty()) return std::nullopt;
    return m.front();
  };
  EXPECT_EQ(best("/home/user/models"), 0u);
  EXPECT_EQ(best("/mnt/data/models"), 4u);
  EXPECT_EQ(best("/mnt/data/deep/x"), 2u);
  EXPECT_EQ(best("/mnt/data/deep"), 2u);  // the mount folder itself is its own volume
  // The match must end at a separator: "/mnt/data/deeper" starts with "/mnt/data/deep" but is not
  // inside it.
  EXPECT_EQ(best("/mnt/data/deeper"), 4u);  // a longer name is no mount of its own
  EXPECT_EQ(best("/mnt/datax"), 0u);
  EXPECT_EQ(best("/MNT/DATA/DEEP/x"), 2u);  // blind to letter case
  // Letter case is ignored outside ASCII as well.
  EXPECT_EQ(best("/mnt/üNÏ/m"), 3u);
  EXPECT_EQ(best("/"), 0u);
  EXPECT_EQ(best(""), std::nullopt);
  // A relative path matches nothing, not even the root.
  EXPECT_EQ(best("relative/path"), std::nullopt);
  // The whole order: the deepest mount, then the two on /mnt/data with the later one first, then
  // the root.
  EXPECT_EQ(matching_volumes("/mnt/data/deep/x", v), (std::vector<size_t>{2, 4, 1, 0}));
}

TEST(VolumeList, MountinfoParsingAndKinds) {
  auto v = platform::parse_mountinfo(
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "30 27 0:40 / /mnt/my\\040disk rw - ext4 /dev/vdb rw\n"
      "31 27 0:41 / /srv/share rw master:3 - nfs4 host:/x rw\n"
      "32 27 0:42 / /run/ram rw - tmpfs tmpfs rw\n"
      "broken line\n");
  // The broken line is dropped and does not spoil the rest. The number of optional fields before
  // the lone "-" varies (none, "shared:1", "master:3"), so the file system type has to be found
  // from that dash and not by counting.
  ASSERT_EQ(v.size(), 5u);
  // The kernel writes a space in a mount point as the octal escape \040, which has to be decoded.
  EXPECT_EQ(v[2].mount_point, "/mnt/my disk");
  EXPECT_EQ(v[0].kind, VolumeKind::Pseudo);
  EXPECT_EQ(v[1].kind, VolumeKind::Local);
  EXPECT_EQ(v[3].kind, VolumeKind::Network);
  EXPECT_EQ(v[4].kind, VolumeKind::Ram);
}

TEST(DiskSpace, NearestExistingAncestorAndFileSystemsWithoutFigures) {
  ScratchDir dir;
  auto here = disk_space(dir.path().string());
  ASSERT_TRUE(here.free_gb && here.total_gb);
  struct statvfs st{};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // statvfs counts blocks in units of f_frsize. The total does not change while the test runs, so
  // it must match exactly. Converting to double first keeps the product from overflowing an
  // integer.
  EXPECT_EQ(*here.total_gb, gb_one_decimal(static_cast<double>(st.f_blocks) * st.f_frsize));
  // Free is what an unprivileged process can write: blocks kept for the superuser (5 % of most
  // ext4 volumes) do not count. Other writers may change the figure a little meanwhile.
  EXPECT_NEAR(*here.free_gb, gb_one_decimal(static_cast<double>(st.f_bavail) * st.f_frsize), 0.5);

  // None of the three folders exists, so the figures must come from the scratch folder above them.
  auto missing = disk_space((dir / "not/yet/made").string());
  EXPECT_EQ(missing.total_gb, here.total_gb);
  ASSERT_TRUE(missing.free_gb.has_value());
  EXPECT_NEAR(*missing.free_gb, *here.free_gb, 0.2);

  EXPECT_FALSE(disk_space("").total_gb.has_value());
  EXPECT_FALSE(disk_space("/proc/self").free_gb.has_value());  // kernel view
  // Not every system has this folder. The "x" in it is missing, so the lookup climbs to /dev/shm
  // before it sees the memory-backed file system.
  if (std::filesystem::exists("/dev/shm")) {
    EXPECT_FALSE(disk_space("/dev/shm/x").total_gb.has_value());  // memory-backed
  }
}

// Fake tools on a PATH of their own.
class FakeTools : public ::testing::Test {
 protected:
  // The order of these members matters: bin is built from dir, and PATH from bin. The real
  // /usr/bin and /bin stay on the PATH because the scripts need commands such as sleep.
  ScratchDir dir;
  std::filesystem::path bin = dir / "bin";
  ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};

  void SetUp() override { std::filesystem::create_directories(bin); }

  // A tool that records its arguments (one a line) and then runs `body`.
  void tool(const std::string& name, const std::string& body) {
    // The arguments are written before the body runs, so they are there even when the body hangs
    // or fails. Each run overwrites the file, so it shows the latest call.
    dh::test::write_script(bin / name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                           (dir / (name + ".args")).string() + "'\n" + body + "\n");
  }
  std::optional<std::string> args_of(const std::string& name) {
    // No file means that the tool was not started, which differs from a start without arguments.
    if (!std::filesystem::exists(dir / (name + ".args"))) return std::nullopt;
    return dh::test::read_file(dir / (name + ".args"));
  }
};

TEST_F(FakeTools, NvidiaAdaptersAreTakenAndPowerShellIsNotRun) {
  // The double backslashes leave the escapes for the shell's printf. The output mixes CR LF and LF
  // endings and ends in a blank line, which must not become a third adapter.
  tool("nvidia-smi", "printf 'NVIDIA GeForce RTX 4090, 24564\\r\\nNVIDIA A100, [N/A]\\n\\n'");
  tool("powershell", "echo 'Other|1073741824'");
  auto p = probe_machine(dir.path().string());
  ASSERT_EQ(p.gpus.size(), 2u);
  EXPECT_EQ(p.gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(p.gpus[0].vram_gb, 24.0);
  EXPECT_EQ(p.gpus[1].vram_gb, std::nullopt);
  EXPECT_EQ(args_of("nvidia-smi"), "--query-gpu=name,memory.total\n--format=csv,noheader,nounits\n");
  // nvidia-smi gave adapters, so the second query must not have been started at all.
  EXPECT_EQ(args_of("powershell"), std::nullopt);
  EXPECT_EQ(p.os, "windows");
  EXPECT_EQ(p.arch, "x86_64");
  EXPECT_GT(p.cores, 0u);
  EXPECT_GT(p.ram_gb, 0.0);
  EXPECT_TRUE(p.disk_total_gb.has_value());
  EXPECT_FALSE(p.apple_gen || p.apple_chip || p.is_dgx);
}

TEST_F(FakeTools, PowerShellQueryRunsWhenNvidiaGivesNothing) {
  // Three ways to give nothing: success without output, a good line but a failing exit code, and
  // no script at all. The second shows that output counts only when the tool succeeds.
  const char* nvidia_bodies[] = {"exit 0", "echo 'GPU, 1024'; exit 9", nullptr};
  for (const char* body : nvidia_bodies) {
    // Clears the script of the previous round; in the first round there is none, and remove() does
    // not treat that as an error.
    std::filesystem::remove(bin / "nvidia-smi");
    if (body != nullptr) tool("nvidia-smi", body);
    tool("powershell",
         "printf 'Microsoft Basic Display Adapter|0\\r\\nAMD Radeon|1073741824\\nbroken\\nIntel|\\n'");
    auto p = probe_machine(dir.path().string());
    // Four lines give two adapters: the basic display adapter is skipped and "broken" has no bar.
    // "Intel|" stays, with its memory unknown.
    ASSERT_EQ(p.gpus.size(), 2u) << (body ? body : "no nvidia-smi");
    EXPECT_EQ(p.gpus[0].name, "AMD Radeon");
    EXPECT_EQ(p.gpus[0].vram_gb, 1.0);
    EXPECT_EQ(p.gpus[1].name, "Intel");
    EXPECT_EQ(p.gpus[1].vram_gb, std::nullopt);
    // Fixes the exact query, because its "name|bytes" output is the form that parse_cim_line
    // reads.
    EXPECT_EQ(args_of("powershell"),
              "-NoProfile\n-NonInteractive\n-Command\n"
              "Get-CimInstance Win32_VideoController | ForEach-Object { \"$($_.Name)|$($_.AdapterRAM)\" }\n");
  }
}

TEST_F(FakeTools, ToolsPastTheirLimitAreKilledWithNothingLeftRunning) {
  auto pid_file = dir / "pids";
  // The script starts a helper of its own and prints a line before it hangs: neither may survive,
  // and the partial output must not be used.
  std::string hang = "sleep 30 & echo $! >> '" + pid_file.string() + "'; echo $$ >> '" + pid_file.string() +
                     "'; echo 'Partial, 1024'; wait";
  // The script notes the helper's process id ($!) and its own ($$), then waits for the helper.
  // Both tools append to the same file, so it holds four ids in the end.
  tool("nvidia-smi", hang);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(query_nvidia_gpus().empty());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the tool was given its time and the query did not simply fail at
  // once.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 10s);  // killed, not waited for (the tool sleeps 30 s)

  std::filesystem::remove(bin / "nvidia-smi");
  tool("powershell", "sleep 30 & echo $! >> '" + pid_file.string() + "'; echo $$ >> '" + pid_file.string() +
                         "'; echo 'Partial|1073741824'; wait");
  start = std::chrono::steady_clock::now();
  // With nvidia-smi gone the probe moves on to powershell, which hangs in the same way under a
  // longer limit.
  auto p = probe_machine(dir.path().string());
  took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(p.gpus.empty());
  EXPECT_GE(took, 2400ms);
  EXPECT_LT(took, 12s);

  auto text = dh::test::read_file(pid_file);
  int checked = 0;
  // Each id stands on its own line, ended by echo, so find() meets a newline every time and pos
  // moves past it.
  for (size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    auto pid = platform::parse_u32(text.substr(pos, end - pos));
    pos = end + 1;
    ASSERT_TRUE(pid.has_value());
    // A killed process can stay visible for a moment, so each one gets up to 5 seconds to
    // disappear before the check.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (dh::test::process_alive(*pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(dh::test::process_alive(*pid)) << "process " << *pid << " still runs";
    ++checked;
  }
  // Two tools with a script and a helper each. Without this count, an empty file would pass the
  // loop unnoticed.
  EXPECT_EQ(checked, 4);
}

TEST_F(FakeTools, DriverPrintsTheProfileAndDiskFigures) {
  tool("nvidia-smi", "echo 'NVIDIA L4, 23034'");
  auto r = platform::run_process(platform::ProcessSpec{DH_TESTDRIVE, {"probe", dir.path().string()}, {}, {}, false},
                                 20s);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->code, 0u) << r->err;
  auto j = nlohmann::json::parse(r->out);
  // The first newline must also be the last character, so a caller can read the profile as a
  // single line.
  EXPECT_EQ(r->out.find('\n'), r->out.size() - 1);  // one line
  // 23034 / 1024 is about 22.49, which rounds to 22.5.
  EXPECT_EQ(j["gpus"], nlohmann::json::parse(R"([{"name":"NVIDIA L4","vramGb":22.5}])"));
  EXPECT_EQ(j["os"], "windows");
  EXPECT_TRUE(j["diskFreeGb"].is_number());

  auto d = platform::run_process(platform::ProcessSpec{DH_TESTDRIVE, {"disk", "/proc/self"}, {}, {}, false}, 20s);
  ASSERT_TRUE(d.has_value());
  // A file system without figures gives a pair of nulls, not an error.
  EXPECT_EQ(d->out, "[null,null]\n");
}

}  // namespace
}  // namespace dh
