// bench/place DIR [--size BYTES] [--files N] [--rounds N]
// The placing road of the install methods, inside DIR (one volume), each measure taken ROUNDS
// times (default 5) and reported as the median:
//   copy    one file of BYTES (default 1 GiB) copied into a models folder ("store", not movable);
//   small   N files of 64 KiB (default 2000) copied in, one placement each: the cost per file;
//   moves   N files moved in (movable, same volume): the cost per file;
//   unpack  a tar of N files of 4 KiB, a tenth of them links, unpacked into a fresh folder.
// The source files stay in the page cache; nothing is flushed, so the copy measures the
// installer's own work (reads, writes, the temporary and its rename), not the disk. Each line
// gives the wall time and the processor time (user and system, of the program and of the tools
// it ran), which a machine busy with other work disturbs far less.
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "install/place.hpp"
#include "install/run.hpp"
#include "install/unpack.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u {};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

// The wall and processor time of the code between construction and take().
class Timer {
 public:
  Timer() : wall_(Clock::now()), cpu_(cpu_seconds()) {}
  void take(std::vector<double>& wall, std::vector<double>& cpu) const {
    wall.push_back(std::chrono::duration<double>(Clock::now() - wall_).count());
    cpu.push_back(cpu_seconds() - cpu_);
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void write_bytes(const fs::path& p, std::size_t n) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t done = 0; done < n;) {
    std::size_t part = std::min(chunk.size(), n - done);
    out.write(chunk.data(), static_cast<std::streamsize>(part));
    done += part;
  }
}

bool parse(std::string_view text, std::uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

int usage() {
  std::fputs("usage: place DIR [--size BYTES] [--files N] [--rounds N]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const fs::path dir = argv[1];
  std::uint64_t size = 1ull << 30, files = 2000, rounds = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    std::uint64_t* into = flag == "--size" ? &size : flag == "--files" ? &files : flag == "--rounds" ? &rounds : nullptr;
    if (into == nullptr || !parse(argv[i + 1], *into)) return usage();
  }
  if (rounds == 0 || files == 0) return usage();
  fs::create_directories(dir);
  const fs::path models = dir / "models", src = dir / "src";
  fs::create_directories(src);

  dh::InstallCtx ctx;
  ctx.dirs.home = dir.string();
  ctx.dirs.models = models.string();
  ctx.log = [](std::string_view) {};
  dh::DownloadProgress progress;
  auto artifact = [&](std::string name) {
    dh::Artifact a;
    a.file = std::move(name);
    a.method = "store";
    return a;
  };
  auto check = [](const dh::Result<std::string>& r) {
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      std::exit(1);
    }
  };

  // One large copy.
  write_bytes(src / "large.bin", size);
  std::vector<double> copy, copy_cpu;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    fs::remove_all(models);
    Timer t;
    check(dh::install_store(ctx, artifact("large.gguf"), src / "large.bin", progress, false));
    t.take(copy, copy_cpu);
  }
  fs::remove(src / "large.bin");
  const double c = median(copy);
  std::printf("copy    %llu bytes   median %.3f s (%.0f MB/s), cpu median %.3f s, best %.3f s\n",
              static_cast<unsigned long long>(size), c, static_cast<double>(size) / c / 1e6, median(copy_cpu),
              best(copy_cpu));

  // Many small copies, then as many moves.
  for (std::uint64_t i = 0; i < files; ++i) write_bytes(src / ("f" + std::to_string(i)), 64 * 1024);
  std::vector<double> small, small_cpu, moves, moves_cpu;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    fs::remove_all(models);
    Timer copies;
    for (std::uint64_t i = 0; i < files; ++i)
      check(dh::install_store(ctx, artifact("m" + std::to_string(i)), src / ("f" + std::to_string(i)), progress, false));
    copies.take(small, small_cpu);
    // The copies just placed are moved in again, so each round moves as many files.
    fs::remove_all(dir / "back");
    fs::rename(models, dir / "back");
    Timer renames;
    for (std::uint64_t i = 0; i < files; ++i)
      check(dh::install_store(ctx, artifact("m" + std::to_string(i)), dir / "back" / ("m" + std::to_string(i)), progress,
                              true));
    renames.take(moves, moves_cpu);
  }
  const double per_file = 1e6 / static_cast<double>(files);
  std::printf("small   %llu files      median %.1f us per file, cpu median %.1f us, best %.1f us\n",
              static_cast<unsigned long long>(files), median(small) * per_file, median(small_cpu) * per_file,
              best(small_cpu) * per_file);
  std::printf("moves   %llu files      median %.1f us per file, cpu median %.1f us, best %.1f us\n",
              static_cast<unsigned long long>(files), median(moves) * per_file, median(moves_cpu) * per_file,
              best(moves_cpu) * per_file);

  // An archive of many files and links.
  const fs::path tree = dir / "tree";
  fs::remove_all(tree);
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path sub = tree / ("d" + std::to_string(i % 50));
    fs::create_directories(sub);
    if (i % 10 == 9)
      fs::create_symlink("../d0/f0", sub / ("l" + std::to_string(i)));
    else
      write_bytes(sub / ("f" + std::to_string(i)), 4096);
  }
  const std::string archive = (dir / "tree.tar").string();
  auto made = dh::run_command("bsdtar", {"-c", "-f", archive, "-C", tree.string(), "."});
  if (!made || made->code != 0) {
    std::fputs("bsdtar could not make the archive\n", stderr);
    return 1;
  }
  std::vector<double> unpack, unpack_cpu;
  for (std::uint64_t r = 0; r < rounds; ++r) {
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    Timer t;
    if (auto ok = dh::unpack_archive(archive, out.string()); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      return 1;
    }
    t.take(unpack, unpack_cpu);
  }
  std::printf("unpack  %llu entries    median %.1f ms, cpu median %.1f ms, best %.1f ms\n",
              static_cast<unsigned long long>(files), median(unpack) * 1e3, median(unpack_cpu) * 1e3,
              best(unpack_cpu) * 1e3);
  fs::remove_all(dir);
  return 0;
}
