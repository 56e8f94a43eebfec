#include "engine/segmented.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <set>
#include <thread>

#include "engine/sync.hpp"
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

struct Run {
  const std::string& url;
  fs::path part;
  std::uint64_t total;
  DownloadProgress& progress;
  const TransferParams& params;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counters;
  std::atomic<bool> no_range{false};
  // Ends the requests of every worker: raised on no-range, and mirrored from the cancel flag
  // by the record writer so that a stalled request stops too.
  std::atomic<bool> abort{false};
  std::atomic<bool> stop_writer{false};

  bool halted() const { return progress.cancelled.load() || no_range.load(); }
};

void subtract_done(DownloadProgress& p, std::uint64_t n) {
  std::uint64_t cur = p.done.load();
  while (!p.done.compare_exchange_weak(cur, cur >= n ? cur - n : 0)) {
  }
}

Result<void> segment_worker(HttpClient& client, Run& run, std::size_t i, const Segment& seg) {
  const std::uint64_t length = seg.length();
  std::atomic<std::uint64_t>& counter = run.counters[i];
  int attempt = 0;
  for (;;) {
    const std::uint64_t done = counter.load();
    if (done >= length) return {};
    const std::uint64_t from = seg.start + done;

    HttpRequest req;
    req.url = run.url;
    req.headers.emplace_back("Range", fmt::format("bytes={}-{}", from, seg.end));
    req.cancel = &run.abort;

    File file;
    std::string buffer;
    buffer.reserve(run.params.write_buffer);
    std::uint64_t unwritten = 0;  // received, counted in progress, not yet in the file
    std::uint64_t received = 0;   // body bytes of this answer
    std::uint64_t allowed = 0;    // body bytes the answer's Content-Range announced
    std::optional<std::string> error;

    auto flush_buffer = [&]() -> Result<void> {
      if (buffer.empty()) return {};
      const std::uint64_t at = seg.start + counter.load();
      if (auto w = file.pwrite(buffer, at); !w) return fail(fmt::format("write: {}", w.error()));
      buffer.clear();
      // Only bytes that are in the file are claimed; the record writer reads this counter.
      counter.fetch_add(unwritten);
      unwritten = 0;
      return {};
    };

    auto on_head = [&](const HttpHead& head) -> bool {
      if (head.status == 200) {
        error = "no-range: server ignored Range";
        return false;
      }
      if (head.status != 206) {
        error = fmt::format("GET {}: HTTP {}", run.url, head.status);
        return false;
      }
      // The answer must start where asked and stay inside the segment, else its bytes would
      // land at the wrong place.
      auto cr = head.header("Content-Range");
      auto range = cr ? parse_content_range(*cr) : std::nullopt;
      if (!range || !range->first || *range->first != from || *range->last > seg.end ||
          (range->length && *range->length != run.total)) {
        error = fmt::format("GET {}: Content-Range \"{}\" does not match bytes={}-{}", run.url, cr.value_or(""), from, seg.end);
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
      unwritten += chunk.size();
      if (buffer.size() >= run.params.write_buffer) {
        if (auto w = flush_buffer(); !w) {
          error = w.error();
          return false;
        }
      }
      return true;
    };

    auto res = client.stream(req, on_head, on_data);
    if (file.is_open()) {
      // What arrived before an early end is valid data of this range: keep it.
      if (auto w = flush_buffer(); !w && !error) error = w.error();
      if (auto c = file.close(); !c && !error) error = fmt::format("flush: {}", c.error());
    }
    // Bytes that never reached the file are taken back from the progress.
    subtract_done(run.progress, unwritten);
    const bool advanced = counter.load() > done;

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
      if (counter.load() >= length) return {};
      // The answer ended before the segment was full (a shorter range, or a body cut short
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
    auto deadline = std::chrono::steady_clock::now() + run.params.range_backoff * (1 << attempt);
    if (!sleep_until_polling(deadline, [&] { return run.halted(); })) return fail("cancelled");
  }
}

void write_record(SegState& copy, const fs::path& path, Run& run, File& part) {
  for (std::size_t i = 0; i < copy.segs.size(); ++i) copy.segs[i].done = run.counters[i].load();
  // The counters were read first: every byte they claim was written before this point, and the
  // sync puts it on the device before the record that claims it.
  if (part.is_open()) (void)part.sync();
  (void)platform::replace_file(path, segstate_text(copy));
}

void segstate_writer(SegState copy, fs::path path, Run& run) {
  auto part = File::open(run.part, File::Mode::WriteExisting);
  File handle = part ? std::move(*part) : File();
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + run.params.record_interval;
    sleep_until_polling(deadline, [&] {
      if (run.progress.cancelled.load()) run.abort.store(true);
      return run.stop_writer.load();
    });
    // The flag is read before the counters: the last write then always holds the final counts,
    // even when the workers ended while an earlier write was under way.
    const bool last = run.stop_writer.load();
    write_record(copy, path, run, handle);
    if (last) return;
  }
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
                             DownloadProgress& progress, const TransferParams& params) {
  const fs::path part = part_path(target);
  const fs::path record = record_path(target);

  std::optional<SegState> state = trusted_record(url, target, total);
  if (!state) {
    // The old record goes first, and the new one, claiming nothing, is on disk before the
    // partial file is emptied: no crash in between can pair old progress with the zeroed file,
    // nor leave a full-length partial file without a record (a single stream would take it
    // for a finished file).
    (void)platform::remove_file(record);
    state = SegState{url, total, plan_segments(total, params.segment_threshold, params.max_segments)};
    (void)platform::replace_file(record, segstate_text(*state));
    auto f = File::open(part, File::Mode::CreateTruncate);
    if (!f) return fail(fmt::format("create {}: {}", path_text(part), f.error()));
    if (auto a = f->allocate(total); !a) return fail(fmt::format("preallocate {}: {}", path_text(part), a.error()));
    if (auto c = f->close(); !c) return fail(fmt::format("preallocate {}: {}", path_text(part), c.error()));
  }

  Run run{url, part, total, progress, params, std::make_unique<std::atomic<std::uint64_t>[]>(state->segs.size())};
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < state->segs.size(); ++i) {
    std::uint64_t d = std::min(state->segs[i].done, state->segs[i].length());
    run.counters[i].store(d);
    sum += d;
  }
  progress.done.store(sum);

  // A thread that cannot be started (the system is out of them) is a failed task, never an
  // exception: the writer would otherwise wait for a stop that nobody raises.
  std::jthread writer;
  try {
    writer = std::jthread([&, copy = *state] { segstate_writer(copy, record, run); });
  } catch (const std::exception& e) {
    return fail(fmt::format("segment task: {}", e.what()));
  }

  struct Slot {
    std::size_t index;
    Result<void> result;
    std::jthread thread;
  };
  std::vector<Slot> slots;
  slots.reserve(state->segs.size());
  for (std::size_t i = 0; i < state->segs.size(); ++i) {
    if (run.counters[i].load() >= state->segs[i].length()) continue;
    slots.push_back({i, {}, {}});
  }
  for (Slot& slot : slots) {
    try {
      slot.thread = std::jthread([&client, &run, &slot, seg = state->segs[slot.index]] {
        try {
          slot.result = segment_worker(client, run, slot.index, seg);
        } catch (const std::exception& e) {
          slot.result = fail(fmt::format("segment task: {}", e.what()));
        } catch (...) {
          slot.result = fail("segment task: unknown failure");
        }
      });
    } catch (const std::exception& e) {
      slot.result = fail(fmt::format("segment task: {}", e.what()));
    }
  }

  std::optional<std::string> failure;
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
    if (!slot.result && !failure) failure = slot.result.error();
  }
  run.stop_writer.store(true);
  writer.join();

  if (!failure) {
    for (std::size_t i = 0; i < state->segs.size(); ++i)
      if (run.counters[i].load() < state->segs[i].length())
        return fail(fmt::format("read {}: segment {} is incomplete", url, i));
    return {};
  }
  if (run.no_range.load() && !progress.cancelled.load()) {
    remove_partials(target);
    progress.done.store(0);
    return stream_download(client, url, target, progress, params);
  }
  return fail(*failure);
}

}  // namespace dh
