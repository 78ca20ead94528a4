#include "rank.h"

#include <algorithm>
#include <chrono>

#include "dos/drive.h"
#include "dos/file.h"
#include "dos/safefile.h"
#include "dos/text.h"
#include "dos/textfile.h"
#include "index/record.h"

namespace vosket {
namespace {

const char history_head[] = "vosket history 1";
// A file larger than this is none of ours.
constexpr long long history_bytes = 1 << 20;

bool parse_count(std::string_view tok, int64_t& v) {
  if (tok.empty() || tok.size() > 18) return false;
  v = 0;
  for (char c : tok) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// A line of the file: count, last visit, path (index form), then the root to the end.
bool parse_visit(std::string_view line, Visit& v) {
  std::string_view tok[3];
  for (std::string_view& t : tok) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return false;
    t = line.substr(0, sp);
    line.remove_prefix(sp + 1);
  }
  if (!parse_count(tok[0], v.count) || !parse_count(tok[1], v.last) || v.count == 0 ||
      tok[2].size() < 2 || tok[2][1] != ':' || line.empty() || line[0] != '/' ||
      !idx::escapes_valid(tok[2]))
    return false;
  v.dir.assign(tok[2]);
  v.root.assign(line);
  return true;
}

// How much a visit weighs: its count, more for a recent one.
int64_t weight_of(const Visit& v, int64_t now) {
  const int64_t age = now - v.last;
  return v.count * (age < 3600 ? 16 : age < 86400 ? 8 : age < 7 * 86400 ? 2 : 1);
}

// Whether name (index form) is word (index form, upper case), a to z in either case.
bool same_folded(std::string_view name, std::string_view word, bool whole) {
  if (name.size() < word.size() || (whole && name.size() != word.size())) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (dos::upcase(name[i]) != word[i]) return false;
  return true;
}

}  // namespace

std::string history_path() {
  std::string dir = dos::cache_directory();
  return dir.empty() ? dir : dos::join_path(dir, "history");
}

History load_history(const std::string& path) {
  History h;
  dos::File f;
  std::string err;
  if (path.empty() || f.open_read(path, err) != dos::Fault::none) return h;
  dos::TextReader r;
  dos::text_open_reader(r, std::move(f), path, 1 << 16);
  r.max_line = 1 << 16;
  std::string_view line;
  long long bytes = 0;
  bool head = true;
  while (dos::text_line(r, line)) {
    bytes += static_cast<long long>(line.size()) + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Visit v;
    const bool good = head ? line == history_head : parse_visit(line, v);
    if (!good || bytes > history_bytes || h.visits.size() >= history_max) return {};
    if (!head) h.visits.push_back(std::move(v));
    head = false;
  }
  if (head || r.too_long || !r.error.empty() || r.ctrlz) return {};
  return h;
}

void note_jump(History& h, const std::string& root, std::string_view dir, int64_t now) {
  auto at = std::find_if(h.visits.begin(), h.visits.end(),
                         [&](const Visit& v) { return v.dir == dir && v.root == root; });
  if (at == h.visits.end()) {
    h.visits.push_back({0, now, std::string(dir), root});
    at = h.visits.end() - 1;
  }
  ++at->count;
  at->last = now;
  // Old counts fade, so that where the user goes now wins over where they went a year ago.
  int64_t total = 0;
  for (const Visit& v : h.visits) total += v.count;
  if (total > 10000)
    for (Visit& v : h.visits) v.count = v.count * 9 / 10;
  std::stable_sort(h.visits.begin(), h.visits.end(), [&](const Visit& a, const Visit& b) {
    return weight_of(a, now) > weight_of(b, now);
  });
  while (!h.visits.empty() && (h.visits.size() > history_max || h.visits.back().count == 0))
    h.visits.pop_back();
}

bool save_history(const History& h, const std::string& path, std::string& err) {
  if (path.empty()) return true;
  std::string text = std::string(history_head) + "\n";
  for (const Visit& v : h.visits) {
    if (v.root.find('\n') != std::string::npos) continue;  // no line may hold one
    text +=
        std::to_string(v.count) + ' ' + std::to_string(v.last) + ' ' + v.dir + ' ' + v.root + '\n';
  }
  size_t slash = path.find_last_of("/\\");
  if (slash != std::string::npos && !dos::make_private_dirs(path.substr(0, slash), err))
    return false;
  dos::NewFile f;
  return dos::new_file(f, path, err, true) && f.file.write_all(text.data(), text.size(), err) &&
         dos::put_in_place(f, err);
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool ranks_before(const RankKey& a, const RankKey& b) {
  if (a.visits != b.visits) return a.visits > b.visits;
  if (a.equal != b.equal) return a.equal;
  if (a.prefix != b.prefix) return a.prefix;
  if (a.own != b.own) return a.own;
  if (a.levels != b.levels) return a.levels < b.levels;
  return a.order < b.order;
}

Ranker::Ranker(const History& h, const std::string& root, std::string_view text, int64_t now) {
  for (const Visit& v : h.visits)
    if (v.root == root) weights[v.dir] += weight_of(v, now);
  dos::escape_name(dos::upper(text), word);
}

RankKey Ranker::key(int32_t number, std::string_view dir, std::string_view name, bool own) {
  if (number != cached) {
    cached = number;
    auto w = weights.empty() ? weights.end() : weights.find(dir);
    weight = w == weights.end() ? 0 : w->second;
    levels = static_cast<int>(std::count(dir.begin(), dir.end(), '\\'));
  }
  RankKey k;
  k.visits = weight;
  k.equal = !word.empty() && same_folded(name, word, true);
  k.prefix = !word.empty() && same_folded(name, word, false);
  k.own = own;
  k.levels = levels + (own ? 0 : 1);
  k.order = order++;
  return k;
}

void Ranker::restart(uint64_t base) {
  order = base;
  cached = -1;
}

namespace {

struct Held {
  RankKey key;
  int32_t number = 0;
  std::string dir, name;
};

}  // namespace

srch::ScanEnd ranked_scan(dos::TextReader& dirs, dos::TextReader& names, std::string_view text,
                          srch::Case fold, bool dironly, Ranker& ranker, size_t held,
                          const RankedReceiver& on_match, std::string& err) {
  auto worse = [](const Held& a, const Held& b) { return ranks_before(a.key, b.key); };
  std::vector<Held> best;  // a heap, the worst on top
  bool after_any = false;
  RankKey after;  // what the batches before handed on: only what comes later is taken
  for (;;) {
    best.clear();
    ranker.restart();
    int32_t block = -1;
    srch::ScanEnd end = srch::scan(
        dirs, names, text, fold, dironly,
        [&](const srch::Match& m) {
          const bool own = dironly || (m.number != block && m.name == idx::last_name(m.dir));
          block = m.number;
          RankKey k = ranker.key(m.number, m.dir, m.name, own);
          if (after_any && !ranks_before(after, k)) return srch::Next::go_on;
          if (best.size() == held && !ranks_before(k, best.front().key)) return srch::Next::go_on;
          if (best.size() == held) {
            std::pop_heap(best.begin(), best.end(), worse);
            best.pop_back();
          }
          best.push_back({k, m.number, std::string(m.dir), std::string(m.name)});
          std::push_heap(best.begin(), best.end(), worse);
          return srch::Next::go_on;
        },
        err);
    if (end == srch::ScanEnd::damaged) return end;
    std::sort_heap(best.begin(), best.end(), worse);
    for (const Held& h : best)
      if (on_match({h.number, h.dir, h.name}, h.key.own) == srch::Next::stop)
        return srch::ScanEnd::stopped;
    if (best.size() < held) return srch::ScanEnd::finished;
    after = best.back().key;
    after_any = true;
    for (dos::TextReader* r : {&dirs, &names})
      if (!dos::text_rewind(*r)) {
        err = "Cannot read " + r->path + ": " + r->error;
        return srch::ScanEnd::damaged;
      }
  }
}

}  // namespace vosket
