#include "engine/segmented.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "engine/concurrency.hpp"
#include "engine/sync.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/json_text.hpp"
#include "platform/utf8.hpp"

namespace dh {

namespace fs = std::filesystem;
using platform::File;
using platform::HttpClient;
using platform::HttpError;
using platform::HttpHead;
using platform::HttpRequest;
using Clock = std::chrono::steady_clock;

std::vector<Segment> plan_segments(std::uint64_t total, std::uint64_t unit, unsigned max_segments) {
  std::vector<Segment> segs;
  if (total == 0) return segs;
  std::uint64_t count = unit == 0 ? max_segments : total / unit;
  count = std::clamp<std::uint64_t>(count, 2, std::max(2u, max_segments));
  const std::uint64_t seg = (total + count - 1) / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t start = i * seg;
    if (start >= total) break;
    segs.push_back({start, std::min(total, (i + 1) * seg) - 1, 0});
  }
  return segs;
}

std::string segstate_text(const SegState& state) {
  std::string out = fmt::format("{{\"url\":{},\"total\":{},\"segs\":[", to_text(json(state.url)), state.total);
  for (std::size_t i = 0; i < state.segs.size(); ++i) {
    const Segment& s = state.segs[i];
    out += fmt::format("{}[{},{},{}]", i ? "," : "", s.start, s.end, s.done);
  }
  out += "]}";
  return out;
}

std::optional<std::vector<Segment>> read_segs(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<Segment> segs;
  for (const json& item : value) {
    if (!item.is_array() || item.size() != 3) return std::nullopt;
    for (const json& n : item)
      if (!n.is_number_unsigned()) return std::nullopt;
    segs.push_back({item[0].get<std::uint64_t>(), item[1].get<std::uint64_t>(), item[2].get<std::uint64_t>()});
  }
  return segs;
}

std::optional<SegState> parse_segstate(std::string_view text) {
  // The JSON library's lexer takes a NUL byte for the end of the text and would accept whatever
  // follows it; a NUL can stand nowhere in JSON text.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Duplicate keys of the record object make it invalid; nlohmann would keep the last one.
  bool duplicate = false;
  std::set<std::string> top_keys;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && parsed.is_string())
      if (!top_keys.insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), callback);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  const json *url, *total, *segs;
  if (j.is_object()) {
    auto u = j.find("url"), t = j.find("total"), s = j.find("segs");
    if (u == j.end() || t == j.end() || s == j.end()) return std::nullopt;
    url = &*u;
    total = &*t;
    segs = &*s;
  } else if (j.is_array() && j.size() == 3) {
    url = &j[0];
    total = &j[1];
    segs = &j[2];
  } else {
    return std::nullopt;
  }
  if (!url->is_string() || !total->is_number_unsigned()) return std::nullopt;
  auto list = read_segs(*segs);
  if (!list) return std::nullopt;
  return SegState{url->get<std::string>(), total->get<std::uint64_t>(), std::move(*list)};
}

namespace {

// Segments that cover 0 .. total-1 in order, without gaps or overlaps.
bool tiles(const SegState& st) {
  if (st.total == 0 || st.segs.empty()) return false;
  std::uint64_t next = 0;
  for (const Segment& s : st.segs) {
    if (s.start != next || s.end < s.start || s.end >= st.total) return false;
    next = s.end + 1;
  }
  return next == st.total;
}

// A byte range [start, end] of the partial file, inclusive.
struct Span {
  std::uint64_t start = 0, end = 0;
  bool complete = false;
  std::uint64_t length() const { return end - start + 1; }
};

// The record's state cut for this run, in offset order: the bytes it claims as complete spans,
// the missing ones as pieces of `piece` bytes (a quarter of that over the last `workers` pieces'
// worth, so that the connections end close together). Every lane start begins a span.
std::vector<Span> cut_pieces(const SegState& st, const std::vector<std::uint64_t>& lane_starts, std::uint64_t piece,
                             std::size_t workers) {
  std::vector<Span> spans;
  auto add = [&](std::uint64_t a, std::uint64_t b, bool complete) {
    for (std::uint64_t lane : lane_starts) {
      if (lane <= a || lane > b) continue;
      spans.push_back({a, lane - 1, complete});
      a = lane;
    }
    spans.push_back({a, b, complete});
  };
  std::uint64_t missing = 0;
  for (const Segment& s : st.segs) {
    const std::uint64_t d = std::min(s.done, s.length());
    if (d > 0) add(s.start, s.start + d - 1, true);
    if (d < s.length()) {
      add(s.start + d, s.end, false);
      missing += s.length() - d;
    }
  }
  const std::uint64_t tail = piece > UINT64_MAX / std::max<std::size_t>(workers, 1) ? UINT64_MAX : piece * workers;
  const std::uint64_t small = std::max<std::uint64_t>(piece / 4, 1);
  std::vector<Span> out;
  for (const Span& span : spans) {
    if (span.complete) {
      out.push_back(span);
      continue;
    }
    for (std::uint64_t at = span.start;;) {
      const std::uint64_t size = missing <= tail ? small : piece;
      const std::uint64_t end = span.end - at < size ? span.end : at + size - 1;
      out.push_back({at, end, false});
      missing -= end - at + 1;
      if (end == span.end) break;
      at = end + 1;
    }
  }
  return out;
}

struct Piece {
  std::uint64_t start = 0, end = 0;
  std::atomic<std::uint64_t> written{0};  // bytes from start that are in the file; set by its one writer
  bool taken = false;                     // handed to a connection (complete ones count as taken); under Run::mutex
  std::uint64_t length() const { return end - start + 1; }
};

struct Run {
  Run(const std::string& url, fs::path part, std::uint64_t total, DownloadProgress& progress,
      const TransferParams& params, std::size_t count)
      : url(url), part(std::move(part)), total(total), progress(progress), params(params),
        pieces(std::make_unique<Piece[]>(count)), count(count) {}

  const std::string& url;
  fs::path part;
  std::uint64_t total;
  DownloadProgress& progress;
  const TransferParams& params;
  std::unique_ptr<Piece[]> pieces;
  std::size_t count = 0;
  std::size_t workers = 0;

  std::mutex mutex;           // hands out pieces
  std::size_t next = 0;       // no piece before it is free
  std::uint64_t untaken = 0;  // missing bytes not yet handed out

  std::uint64_t missing = 0;               // bytes this run has to write
  std::atomic<std::uint64_t> written{0};  // bytes written by this run
  Watch<int> wrote;                        // bumped after every write; closed when the run ends
  std::atomic<bool> no_range{false};
  // Ends the requests of every worker: raised on no-range, and mirrored from the cancel flag
  // by the record writer so that a stalled request stops too.
  std::atomic<bool> abort{false};
  std::atomic<bool> stop_writer{false};
  std::atomic<bool> stop_hash{false};
  std::optional<std::string> flush_error;  // of the writer's last flush; read after it ended

  bool halted() const { return progress.cancelled.load() || no_range.load(); }

  // The next free pieces in offset order, as many consecutive ones as fit in `want` bytes (at
  // least one), and near the end no more than a share of what is left.
  std::optional<std::pair<std::size_t, std::size_t>> take(std::uint64_t want) {
    std::lock_guard lock(mutex);
    while (next < count && pieces[next].taken) ++next;
    if (next >= count || halted()) return std::nullopt;
    const std::uint64_t limit = std::min(want, std::max<std::uint64_t>(untaken / (2 * workers), 1));
    const std::size_t first = next;
    std::size_t last = next;
    std::uint64_t bytes = pieces[first].length();
    while (last + 1 < count && !pieces[last + 1].taken && pieces[last + 1].start == pieces[last].end + 1 &&
           bytes + pieces[last + 1].length() <= limit)
      bytes += pieces[++last].length();
    for (std::size_t i = first; i <= last; ++i) pieces[i].taken = true;
    untaken -= bytes;
    next = last + 1;
    return std::pair{first, last};
  }

  // The pieces first..last now hold every byte before `pos`.
  void mark_written(std::size_t& cur, std::size_t last, std::uint64_t pos, std::uint64_t added) {
    while (cur <= last && pieces[cur].end < pos) {
      pieces[cur].written.store(pieces[cur].length(), std::memory_order_release);
      ++cur;
    }
    if (cur <= last && pos > pieces[cur].start)
      pieces[cur].written.store(pos - pieces[cur].start, std::memory_order_release);
    written.fetch_add(added);
    wrote.set(0);
  }
};

void subtract_done(DownloadProgress& p, std::uint64_t n) {
  std::uint64_t cur = p.done.load();
  while (!p.done.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

// Fetches the pieces first..last (consecutive bytes) with one request, asking again for the rest
// after an early end, with pauses between failures. `want` grows when requests wait long for
// their answers compared with the time their bodies take, so that a distant server is asked
// less often.
Result<void> fetch_pieces(HttpClient& client, Run& run, std::size_t first, std::size_t last, std::uint64_t& want) {
  const std::uint64_t start = run.pieces[first].start, end = run.pieces[last].end;
  const std::uint64_t length = end - start + 1;
  std::uint64_t done = 0;  // bytes from start in the file
  std::size_t cur = first;
  int attempt = 0;
  for (;;) {
    if (done >= length) return {};
    const std::uint64_t before = done;
    const std::uint64_t from = start + done;

    HttpRequest req;
    req.url = run.url;
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", from, end));
    req.cancel = &run.abort;

    File file;
    std::string buffer;
    buffer.reserve(run.params.write_buffer);
    std::uint64_t received = 0;  // body bytes of this answer
    std::uint64_t allowed = 0;   // body bytes the answer's Content-Range announced
    std::optional<std::string> error;
    const auto sent = Clock::now();
    Clock::time_point answered{};

    auto flush_buffer = [&]() -> Result<void> {
      if (buffer.empty()) return {};
      const std::uint64_t at = start + done;
      if (auto w = file.pwrite(buffer, at); !w) return fail(fmt::format("write: {}", w.error()));
      // Write-back starts now, so the record writer's flushes find little left to do.
      (void)file.start_writeback(at, buffer.size());
      done += buffer.size();
      // Only bytes that are in the file are marked; the record writer and the hash read the marks.
      run.mark_written(cur, last, start + done, buffer.size());
      buffer.clear();
      return {};
    };

    auto on_head = [&](const HttpHead& head) -> bool {
      answered = Clock::now();
      if (head.status == 200) {
        error = "no-range: server ignored Range";
        return false;
      }
      if (head.status != 206) {
        error = fmt::format("GET {}: HTTP {}", run.url, head.status);
        return false;
      }
      // The answer must start where asked and stay inside the range, else its bytes would land
      // at the wrong place.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (!range || !range->first || *range->first != from || *range->last > end ||
          (range->length && *range->length != run.total)) {
        error = fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}-{}", run.url, cr.value_or(""), from,
                            end);
        return false;
      }
      allowed = *range->last - *range->first + 1;
      auto f = File::open(run.part, File::Mode::WriteExisting);
      if (!f) {
        error = fmt::format("open {}: {}", path_text(run.part), f.error());
        return false;
      }
      file = std::move(*f);
      return true;
    };

    auto on_data = [&](std::string_view chunk) -> bool {
      if (run.halted()) {
        error = "cancelled";
        return false;
      }
      if (received + chunk.size() > allowed) {
        error = fmt::format("read {}: the answer runs past the end of its range", run.url);
        return false;
      }
      received += chunk.size();
      run.progress.done.fetch_add(chunk.size());
      buffer.append(chunk);
      if (buffer.size() >= run.params.write_buffer) {
        if (auto w = flush_buffer(); !w) {
          error = w.error();
          // Part of it may be in the file, but none of it is marked: the next request asks again.
          subtract_done(run.progress, buffer.size());
          buffer.clear();
          return false;
        }
      }
      return true;
    };

    auto res = client.stream(req, on_head, on_data);
    if (file.is_open()) {
      // What arrived before an early end is valid data of this range: keep it.
      const std::uint64_t pending = buffer.size();
      if (auto w = flush_buffer(); !w) {
        if (!error) error = w.error();
        subtract_done(run.progress, pending);
        buffer.clear();
      }
      if (auto c = file.close(); !c && !error) error = fmt::format("flush: {}", c.error());
    }
    const bool advanced = done > before;

    if (!error && !res) {
      switch (res.error().stage) {
        case HttpError::Stage::Send: error = fmt::format("GET {}: {}", run.url, res.error().text); break;
        case HttpError::Stage::Body: error = fmt::format("read {}: {}", run.url, res.error().text); break;
        case HttpError::Stage::Aborted:
          error = run.halted() || run.abort.load() ? std::string("cancelled")
                                                   : fmt::format("read {}: {}", run.url, res.error().text);
          break;
      }
    }
    if (!error) {
      if (done >= length) {
        const auto now = Clock::now();
        if (answered != Clock::time_point{} && (answered - sent) * 16 > now - answered)
          want = std::min(want * 2, run.params.piece_size * 16);
        return {};
      }
      // The answer ended before the range was full (a shorter range, or a body cut short
      // cleanly): ask again for the rest. Only a round that brought nothing counts as a failure.
      if (advanced) {
        attempt = 0;
        continue;
      }
      error = fmt::format("read {}: the answer ended before its range was complete", run.url);
    }

    if (run.halted()) return fail(*error);
    if (error->starts_with("no-range")) {
      run.no_range.store(true);
      run.abort.store(true);
      return fail(*error);
    }
    // Retries count failures in a row: a round that wrote bytes starts the count again.
    if (advanced) attempt = 0;
    ++attempt;
    if (attempt > run.params.range_retries) return fail(*error);
    auto deadline = Clock::now() + run.params.range_backoff * (1 << attempt);
    if (!sleep_until_polling(deadline, [&] { return run.halted(); })) return fail("cancelled");
  }
}

// One connection: takes pieces in offset order until none is left. A failure names, in
// failed_at, the first byte of the range it failed on.
Result<void> range_worker(HttpClient& client, Run& run, std::uint64_t& failed_at) {
  std::uint64_t want = std::max<std::uint64_t>(run.params.piece_size, 1);
  for (;;) {
    auto pieces = run.take(want);
    if (!pieces) return run.halted() ? fail("cancelled") : Result<void>{};
    failed_at = run.pieces[pieces->first].start;
    if (auto r = fetch_pieces(client, run, pieces->first, pieces->second, want); !r) return r;
  }
}

// The record claims, per segment, the bytes from its start that `written` holds (a snapshot of
// the pieces' marks). A segment begins at every lane start and wherever written bytes follow a
// gap; so a record has a handful of segments, which an older reader resumes one request each.
std::vector<Segment> record_segments(const Run& run, const std::vector<std::uint64_t>& written,
                                     const std::vector<std::uint64_t>& lane_starts) {
  std::vector<Segment> segs;
  bool gap = false;  // the last segment's claimed prefix has ended
  std::size_t lane = 0;
  for (std::size_t i = 0; i < run.count; ++i) {
    const Piece& p = run.pieces[i];
    bool lane_start = false;
    while (lane < lane_starts.size() && lane_starts[lane] <= p.start) lane_start = lane_starts[lane++] == p.start;
    const std::uint64_t w = written[i];
    if (segs.empty() || lane_start || (gap && w > 0)) {
      segs.push_back({p.start, p.end, w});
    } else {
      segs.back().end = p.end;
      segs.back().done += w;
    }
    gap = w < p.length();
  }
  return segs;
}

// Rewrites the resume record whenever sync_bytes were written since the last flush, or after
// record_interval when anything was: it reads the pieces' marks, flushes the partial file, and
// only then writes a record claiming those marks, so no record claims a byte a crash could lose.
// Towards the end it flushes as soon as the unflushed bytes outnumber those still to come, so
// that the flush after the last byte has little left to do. After the stop it flushes and
// writes once more; a failure of that last flush is kept in the run.
void record_writer(Run& run, SegState record, const fs::path& path, std::vector<std::uint64_t> lane_starts) {
  auto opened = File::open(run.part, File::Mode::WriteExisting);
  File part = opened ? std::move(*opened) : File();
  std::vector<std::uint64_t> marks(run.count);
  std::uint64_t flushed = 0;  // run.written when the last flush began
  auto last = Clock::now();
  for (;;) {
    const std::uint64_t seen = run.wrote.version();
    if (run.progress.cancelled.load()) run.abort.store(true);
    const bool stop = run.stop_writer.load();
    if (!stop) {
      const auto now = Clock::now();
      const std::uint64_t written = run.written.load();
      const std::uint64_t pending = written - flushed;
      const std::uint64_t left = run.missing > written ? run.missing - written : 0;
      const auto due = last + run.params.record_interval;
      if (pending == 0 || (pending < run.params.sync_bytes && pending < left && now < due)) {
        auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(cancel_poll_interval);
        if (pending > 0) limit = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(due - now));
        (void)run.wrote.wait_changed(seen, {}, limit);
        continue;
      }
    }
    // Marks first, then the flush: every byte they claim was written before the flush began.
    flushed = run.written.load();
    for (std::size_t i = 0; i < run.count; ++i) marks[i] = run.pieces[i].written.load(std::memory_order_acquire);
    Result<void> synced;
    if (part.is_open()) {
      synced = part.sync();
    } else {
      synced = fail(opened ? std::string("closed") : opened.error());
    }
    if (synced) {
      record.segs = record_segments(run, marks, lane_starts);
      (void)platform::replace_file(path, segstate_text(record));
    }
    last = Clock::now();
    if (stop) {
      if (!synced) run.flush_error = synced.error();
      return;
    }
  }
}

// Hashes the partial file in offset order as far as its written prefix reaches, until the whole
// file is hashed (the digest goes to `out`) or the run stops it. It reads the file back, so the
// digest is that of the file's content.
void prefix_hasher(Run& run, std::optional<std::string>& out) {
  auto f = File::open(run.part, File::Mode::Read);
  if (!f) return;
  platform::Sha256 hash;
  std::vector<char> buffer(std::max<std::size_t>(run.params.hash_buffer, 1));
  std::uint64_t hashed = 0;
  std::size_t k = 0;  // the first piece not known to be complete
  run.progress.verified.store(0);
  for (;;) {
    const std::uint64_t seen = run.wrote.version();
    if (run.stop_hash.load() || run.progress.cancelled.load()) return;
    while (k < run.count && run.pieces[k].written.load(std::memory_order_acquire) >= run.pieces[k].length()) ++k;
    const std::uint64_t prefix =
        k < run.count ? run.pieces[k].start + run.pieces[k].written.load(std::memory_order_acquire) : run.total;
    if (hashed < prefix) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), prefix - hashed));
      auto got = f->pread(std::span<char>(buffer.data(), n), hashed);
      if (!got || *got == 0) return;
      hash.update(std::string_view(buffer.data(), *got));
      hashed += *got;
      run.progress.verified.store(hashed);
      continue;
    }
    if (hashed >= run.total) {
      out = hash.finish_hex();
      return;
    }
    if (run.wrote.wait_changed(seen, {}, std::chrono::milliseconds(100)) == WaitStatus::closed &&
        run.wrote.version() == seen)
      return;  // the run ended short of the whole file
  }
}

// Starts a thread, or reports why it could not be started (the system is out of them).
template <class F>
std::optional<std::string> start_thread(std::jthread& thread, F&& f) {
  try {
    thread = std::jthread(std::forward<F>(f));
  } catch (const std::exception& e) {
    return fmt::format("segment task: {}", e.what());
  }
  return std::nullopt;
}

}  // namespace

std::optional<SegState> trusted_record(const std::string& url, const fs::path& target, std::uint64_t total) {
  auto text = platform::read_file(record_path(target));
  if (!text) return std::nullopt;
  auto st = parse_segstate(*text);
  if (!st || st->url != url || st->total != total) return std::nullopt;
  if (platform::file_length(part_path(target)).value_or(0) != total) return std::nullopt;
  if (!tiles(*st)) return std::nullopt;
  return st;
}

Result<void> fetch_segmented(HttpClient& client, const std::string& url, const fs::path& target, std::uint64_t total,
                             DownloadProgress& progress, const TransferParams& params,
                             std::optional<std::string>* digest) {
  if (digest) digest->reset();
  const fs::path part = part_path(target);
  const fs::path record = record_path(target);

  std::optional<SegState> state = trusted_record(url, target, total);
  const std::vector<Segment> lanes = plan_segments(total, params.segment_threshold, params.max_segments);
  if (!state) {
    // The old record goes first, and the new one, claiming nothing, is on disk before the
    // partial file is emptied: no crash in between can pair old progress with the zeroed file,
    // nor leave a full-length partial file without a record (a single stream would take it
    // for a finished file).
    (void)platform::remove_file(record);
    state = SegState{url, total, lanes};
    (void)platform::replace_file(record, segstate_text(*state));
    auto f = File::open(part, File::Mode::CreateTruncate);
    if (!f) return fail(fmt::format("create {}: {}", path_text(part), f.error()));
    if (auto a = f->allocate(total); !a) return fail(fmt::format("preallocate {}: {}", path_text(part), a.error()));
    if (auto c = f->close(); !c) return fail(fmt::format("preallocate {}: {}", path_text(part), c.error()));
  }

  std::vector<std::uint64_t> lane_starts;
  for (const Segment& s : lanes) lane_starts.push_back(s.start);
  const std::vector<Span> spans =
      cut_pieces(*state, lane_starts, std::max<std::uint64_t>(params.piece_size, 1), lanes.size());

  Run run(url, part, total, progress, params, spans.size());
  run.workers = std::max<std::size_t>(lanes.size(), 1);
  std::uint64_t have = 0;
  std::size_t free_pieces = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    Piece& p = run.pieces[i];
    p.start = spans[i].start;
    p.end = spans[i].end;
    if (spans[i].complete) {
      p.written.store(p.length());
      p.taken = true;
      have += p.length();
    } else {
      run.untaken += p.length();
      ++free_pieces;
      run.missing += p.length();
    }
  }
  progress.start_at(have);

  std::jthread writer, hasher;
  if (auto e = start_thread(writer, [&, copy = *state] { record_writer(run, copy, record, lane_starts); }))
    return fail(*e);
  std::optional<std::string> hashed;
  // Without its thread the hash is left to the caller, after the transfer.
  if (digest) (void)start_thread(hasher, [&] { prefix_hasher(run, hashed); });

  struct Slot {
    Result<void> result;
    std::uint64_t failed_at = UINT64_MAX;
    std::jthread thread;
  };
  std::vector<Slot> slots(std::min(run.workers, free_pieces));
  for (Slot& slot : slots) {
    if (auto e = start_thread(slot.thread, [&client, &run, &slot] {
          try {
            slot.result = range_worker(client, run, slot.failed_at);
          } catch (const std::exception& ex) {
            slot.result = fail(fmt::format("segment task: {}", ex.what()));
          } catch (...) {
            slot.result = fail("segment task: unknown failure");
          }
        }))
      slot.result = fail(*e);
  }

  // Of several failures the one met first in the file's order is reported.
  std::optional<std::string> failure;
  std::uint64_t failure_at = UINT64_MAX;
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
    if (!slot.result && (!failure || slot.failed_at < failure_at)) {
      failure = slot.result.error();
      failure_at = slot.failed_at;
    }
  }
  if (!failure) {
    for (std::size_t i = 0; i < run.count; ++i)
      if (run.pieces[i].written.load() < run.pieces[i].length()) {
        failure = fmt::format("read {}: the range from byte {} is incomplete", url, run.pieces[i].start);
        break;
      }
  }
  if (failure) run.stop_hash.store(true);
  run.stop_writer.store(true);
  run.wrote.close();
  writer.join();
  if (hasher.joinable()) hasher.join();
  if (!failure && run.flush_error) failure = fmt::format("flush: {}", *run.flush_error);

  if (!failure) {
    if (digest) *digest = std::move(hashed);
    return {};
  }
  if (run.no_range.load() && !progress.cancelled.load()) {
    remove_partials(target);
    progress.start_at(0);
    return stream_download(client, url, target, progress, params);
  }
  return fail(*failure);
}

}  // namespace dh
