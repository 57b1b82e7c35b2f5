// "cochange.cache": the last counted pairs with the commit and budget they
// were counted at, so a build at the same commit reads no history.

#include "base/buffered_writer.h"
#include "base/decimal.h"
#include "base/mapped_file.h"
#include "base/toc_header.h"
#include "base/utf8.h"
#include "index/cochange/cochange.h"

namespace tembic {

namespace {

constexpr std::string_view kCacheMagic = "tembic-cochange/1";

// One line per pair of paths, like a per-file table.
std::optional<std::string> read_text_file(const std::string& path) {
  auto text = read_file_no_follow(path, kMaxFileTableBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// The pieces of `line` split at every single `sep`.
std::vector<std::string_view> split_all(std::string_view line, char sep) {
  // Separators are not merged: "a", two spaces and "b" give three pieces, the middle one empty.
  // The result has at least one piece even for an empty line, and the pieces are views into the
  // caller's text.
  std::vector<std::string_view> pieces;
  while (true) {
    size_t at = line.find(sep);
    pieces.push_back(line.substr(0, at));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 1);
  }
  return pieces;
}

}  // namespace

bool cochange_cache_header_matches(std::string_view text, std::string_view head, uint64_t commit_budget) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto pieces = split_all(line, ' ');
  if (pieces.size() < 3) return false;
  if (pieces[0] != kCacheMagic || pieces[1] != head) return false;
  auto n = parse_u64_decimal(pieces[2]);
  // The budget must be equal, not merely large enough: counts taken over 500 commits do not answer
  // for 2000, nor the reverse.
  return n && *n == commit_budget;
}

Status<> write_cochange_cache(const std::string& cache_path, std::string_view head, uint64_t commit_budget,
                              const std::vector<CochangeCount>& counted) {
  auto writer = BufferedFileWriter::create(cache_path, {}, 8192);
  if (!writer) return fail(std::move(writer.error()));
  std::string line;
  line.append(kCacheMagic).append(" ").append(head).append(" ").append(std::to_string(commit_budget)).append("\n");
  if (auto st = writer->write(line); !st) return st;
  // Pairs are written in the order given, so loading them back yields the same sequence as the
  // fresh count.
  for (const CochangeCount& c : counted) {
    line.clear();
    line.append(std::to_string(c.count)).append("\t").append(c.path_a).append("\t").append(c.path_b).append("\n");
    if (auto st = writer->write(line); !st) return st;
  }
  // Reached only when every write succeeded; a failed write returns its own error before this.
  return writer->finish();
}

std::optional<std::vector<CochangeCount>> load_cochange_cache(const std::string& cache_path, std::string_view head,
                                                              uint64_t commit_budget) {
  auto text = read_text_file(cache_path);
  if (!text || !cochange_cache_header_matches(*text, head, commit_budget)) return std::nullopt;
  std::vector<CochangeCount> out;
  size_t lf = text->find('\n');
  // A matching header with nothing after it is a usable cache with no pairs. The empty list
  // differs from nullopt, which would make read_git_log start the log command.
  if (lf == std::string::npos) return out;
  std::string_view rest = std::string_view(*text).substr(lf + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A last line without an LF keeps its CR, which then stays part of path_b.
    if (!line.empty() && line.back() == '\r' && end != std::string_view::npos) line.remove_suffix(1);
    auto pieces = split_all(line, '\t');
    // One bad line discards the whole cache, so the history is read again. An empty line counts as
    // bad, having a single piece; pieces after the third are ignored.
    if (pieces.size() < 3) return std::nullopt;
    auto count = parse_u32_decimal(pieces[0]);
    if (!count) return std::nullopt;
    out.push_back(CochangeCount{std::string(pieces[1]), std::string(pieces[2]), *count});
  }
  return out;
}

}  // namespace tembic
