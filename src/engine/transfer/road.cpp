// The choice of road of a transfer: single stream or ranged, and what on disk it resumes.
#include "engine/transfer/road.hpp"

#include "engine/transfer/cache_files.hpp"
#include "engine/transfer/probe.hpp"
#include "engine/transfer/resume_record.hpp"

namespace dh {

namespace fs = std::filesystem;

namespace {

void drop(const CachePlace& at, CacheLook& look) {
  drop_partial(at);
  look.part.reset();
  look.record = false;
}

// What the answer says about the file: its length (else the manifest's), its version, ranges.
// A length that differs from the manifest's says the cached pieces belong to another file.
Road road_of(const std::optional<HeadInfo>& head, const CachePlace& at, std::optional<std::uint64_t> size,
             DownloadProgress& progress, const TransferParams& params, CacheLook& look) {
  Road road;
  road.expected = head && head->content_length ? head->content_length : size;
  if (head && head->content_length && size && *head->content_length != *size) {
    remove_partials(at);
    look = {};
  }
  if (road.expected) progress.total.store(*road.expected);
  if (head) road.validator = head->validator;
  if (head) road.lead = head->lead;
  road.segmented = head && road.expected && *road.expected >= params.segment_threshold && head->accepts_ranges;
  return road;
}

// The partial file of a single stream, of a known version: resumed only while the server names
// that version, and asked for with it.
void go_on_stream(Road& road, const SegState& record, const std::string& url, const CachePlace& at, bool digest,
                  CacheLook& look) {
  if (record.validator && road.validator && *record.validator != *road.validator) {
    drop(at, look);
  } else if (record.validator) {
    road.validator = record.validator;
    // A mirror's record, or one that kept a password, names this address from now on.
    if (record.url != record_address(url)) write_stream_record(at, url, record.total, *record.validator);
  } else if (!digest) {
    drop(at, look);
  }
}

}  // namespace

Road choose_road(platform::HttpClient& client, const std::string& url, const CachePlace& at,
                 std::optional<std::uint64_t> size, bool digest, DownloadProgress& progress,
                 const TransferParams& params, CacheLook& look) {
  std::optional<HeadInfo> head;
  if (auto h = probe_head(client, url, params.head_timeout)) head = *h;
  Road road = road_of(head, at, size, progress, params, look);
  if (road.segmented) return road;  // fetch_segmented judges the record itself
  if (!look.part) {
    if (look.record) remove_cache_file(at, ".part.json");
    look.record = false;
    return road;
  }
  auto record = look.record ? read_record(at) : std::nullopt;
  const bool same_version = record && record->validator && road.validator && *record->validator == *road.validator;
  if (record && is_stream_record(*record) && (records_address(record->url, url) || same_version)) {
    go_on_stream(road, *record, url, at, digest, look);
  } else if (record && !is_stream_record(*record) && road.expected &&
             trusted_record(url, at, *road.expected, road.validator) && (record->validator || digest)) {
    // A partial file with a resume record of ranges has its full length and holes: appending
    // to it as a single stream would take the holes for data. Resume it by ranges.
    road.segmented = true;
  } else if (record || !digest) {
    // Of another address or version, unreadable, ranges that cannot be resumed, or a partial file
    // that nothing vouches for: start over.
    drop(at, look);
  }
  return road;
}

}  // namespace dh
