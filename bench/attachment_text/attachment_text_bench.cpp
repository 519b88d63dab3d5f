// Throughput of the HTML, RTF and plain-text extractors (target: 100 MB/s or
// more) against a plain copy of the same bytes, and PDF extraction time next
// to poppler's own pdftotext on the same files, all measured in one run.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "attachment_text/extractors.hpp"
#include "common/recording_reporter.hpp"
#include "pdf_fixture.hpp"

// Each text format gets one generated corpus, which a benchmark copies as the baseline and another
// feeds to the extractor. The PDF pair shares generated files instead: one side parses the bytes
// in memory, the other starts a child process on the same bytes on disk. Corpora, files and the
// work folder are function-local statics, so they are built on first use and reused later. After
// the runs, main looks up the recorded seconds by full benchmark name, prints ratios for what was
// selected, and removes the work folder.
extern char** environ;

namespace {

using namespace velto::attachment_text;

// Lower bound for each corpus: the loops test the size before adding a block, so a corpus ends
// slightly above 8 MiB. Rates must therefore use corpus.size(), not this constant.
constexpr std::size_t kCorpusBytes = 8u * 1024u * 1024u;

const std::string& html_corpus() {
  static const std::string corpus = [] {
    // This head is appended without fmt::format, so its braces are single. The script holds a bare
    // '<' that does not open a tag, a case the extractor has to get through.
    std::string s = "<!DOCTYPE html><html><head><title>Quarterly report</title>"
                    "<style>body { font-family: sans-serif } p.note { color: #555 }</style>"
                    "<script>window.onload = function () { if (a < b) { go(); } };</script></head><body>\n";
    for (int i = 0; s.size() < kCorpusBytes; ++i) {
      // Mixes named entities, a numeric entity, raw UTF-8 bytes, attributes and table cells, so
      // that decoding and tag handling both get work throughout the corpus.
      s += fmt::format(
          "<div class=\"section\" id=\"s{0}\"><h2>Section {0}</h2>\n"
          "  <p>The caf&eacute; on the corner served <b>{0}</b> customers &amp; their friends; "
          "prices rose by 3&nbsp;% &lt;again&gt;. Caf&#233; owners said &quot;fine&quot;.</p>\n"
          "  <p class=\"note\">Notes: r\xC3\xA9sum\xC3\xA9 of the meeting, see <a href=\"https://example.org/{0}\">"
          "the minutes</a> and the attached table.</p>\n"
          "  <table><tr><td>Revenue</td><td>{1}</td></tr><tr><td>Costs</td><td>{2}</td></tr></table>\n"
          "</div>\n",
          i, i * 31, i * 17);
      // Adds a script after sections 0, 50, 100 and so on, so script content recurs through the
      // whole input and not just in the head.
      if (i % 50 == 0) s += "<script type=\"text/javascript\">track('view', " + std::to_string(i) + ");</script>\n";
    }
    s += "</body></html>\n";
    return s;
  }();
  return corpus;
}

const std::string& rtf_corpus() {
  static const std::string corpus = [] {
    std::string s = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}{\\f1\\froman Times;}}"
                    "{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}"
                    "{\\stylesheet{\\s0\\snext0 Normal;}{\\s1\\sbasedon0 heading 1;}}"
                    "{\\info{\\title Report}{\\author Someone}}{\\*\\generator Writer;}\\viewkind4\\uc1\n";
    for (int i = 0; s.size() < kCorpusBytes; ++i) {
      // Doubled braces are fmt escapes for one literal brace: for i = 7, "{{\\b {0}}}" becomes the
      // RTF group "{\b 7}". The header above and the closing brace below bypass fmt and stay
      // single.
      s += fmt::format(
          "\\pard\\s1\\sb240\\sa120\\b\\f0\\fs28 Section {0}\\b0\\fs22\\par\n"
          "\\pard\\sa120 The caf\\'e9 on the corner served {{\\b {0}}} customers and their friends; prices rose "
          "by 3\\~% again. {{\\i Notes:}} r\\'e9sum\\'e9 of the meeting, see the minutes.\\par\n"
          "\\trowd\\cellx3000\\cellx6000 Revenue\\cell {1}\\cell\\row\n",
          i, i * 31);
    }
    s += "}\n";
    return s;
  }();
  return corpus;
}

const std::string& plain_corpus() {
  static const std::string corpus = [] {
    std::string s;
    for (int i = 0; s.size() < kCorpusBytes; ++i) {
      s += fmt::format("{:6}  The caf\xC3\xA9 on the corner served {} customers; r\xC3\xA9sum\xC3\xA9 follows.\n", i,
                       i * 31);
    }
    return s;
  }();
  return corpus;
}

void run_copy(benchmark::State& state, const std::string& corpus) {
  for (auto _ : state) {
    std::string copy = corpus;
    // Keeps the compiler from dropping a copy whose contents are never read.
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

// The extractor is taken by reference to its base, so one loop serves all three formats. The
// callers' temporaries live until this call returns.
void run_extractor(benchmark::State& state, const TextExtractor& extractor, const std::string& corpus) {
  for (auto _ : state) {
    auto result = extractor.extract_text(corpus);
    benchmark::DoNotOptimize(result);
  }
  // The console table derives its rate from CPU time for these runs, while main divides by wall
  // time, so the two figures can differ a little.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
}

void BM_copy_html(benchmark::State& state) { run_copy(state, html_corpus()); }
void BM_html(benchmark::State& state) { run_extractor(state, HtmlExtractor{}, html_corpus()); }
void BM_copy_rtf(benchmark::State& state) { run_copy(state, rtf_corpus()); }
void BM_rtf(benchmark::State& state) { run_extractor(state, RtfExtractor{}, rtf_corpus()); }
void BM_copy_plain(benchmark::State& state) { run_copy(state, plain_corpus()); }
void BM_plain(benchmark::State& state) { run_extractor(state, PlainTextExtractor{}, plain_corpus()); }

// A private folder for the PDF files that pdftotext reads.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // it holds the real folder name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

struct PdfFile {
  std::string bytes;
  std::string path;
};

// Builds the document for a page count once and caches it. The returned reference stays valid when
// other sizes are added, because std::map does not move its elements.
const PdfFile& pdf_file(int pages) {
  static std::map<int, PdfFile> files;
  auto it = files.find(pages);
  if (it != files.end()) return it->second;
  std::vector<std::string> contents;
  for (int p = 0; p < pages; ++p) {
    std::vector<std::string> lines;
    for (int l = 0; l < 45; ++l) {
      lines.push_back(fmt::format("Page {} line {}: the quick brown fox jumps over the lazy dog, caf\xE9 {}.", p, l,
                                  p * 45 + l));
    }
    contents.push_back(velto::testing::text_page(lines));
  }
  PdfFile file{velto::testing::make_pdf(contents), (work_dir() / fmt::format("doc-{}.pdf", pages)).string()};
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a child process opens it. It must come before the move below, which empties
  // file.
  std::ofstream(file.path, std::ios::binary) << file.bytes;
  return files.emplace(pages, std::move(file)).first->second;
}

void BM_pdf_ours(benchmark::State& state) {
  // Fetched before the loop, so generating and writing the document is not timed.
  const PdfFile& file = pdf_file(static_cast<int>(state.range(0)));
  const PdfExtractor extractor;
  for (auto _ : state) {
    auto result = extractor.extract_text(file.bytes);
    if (!result || result->status != ExtractionStatus::ok) state.SkipWithError("extraction failed");
    benchmark::DoNotOptimize(result);
  }
}

void BM_pdf_pdftotext(benchmark::State& state) {
  const PdfFile& file = pdf_file(static_cast<int>(state.range(0)));
  const std::string out = file.path + ".txt";
  for (auto _ : state) {
    // Started by argv, no shell; it reads a local file and ends on its own.
    std::vector<std::string> args = {"pdftotext", "-q", file.path, out};
    // These pointers refer into the strings of args, which must stay alive and unmodified until
    // the spawn has returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "pdftotext", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("pdftotext could not be started");
      break;
    }
    int status = 0;
    // Waiting puts the child's whole run inside the timed iteration, including process start and
    // writing the output file, and reaps it so that no zombies pile up.
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("pdftotext failed");
  }
}

BENCHMARK(BM_copy_html)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_html)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_rtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_rtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_pdf_ours)->Arg(5)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed because the work happens in a child, whose CPU time is not charged to this
// process. UseRealTime also appends "/real_time" to the name, which main's lookups rely on.
BENCHMARK(BM_pdf_pdftotext)->Arg(5)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto s = velto::bench::run_and_record(&argc, argv);
  auto have = [&](const std::string& name) { return s.count(name) != 0; };
  fmt::print("\nSummary (target: extractors at least 100 MB/s; PDF within 1.2x of pdftotext)\n");
  const std::vector<std::tuple<std::string, std::string, std::size_t>> text_runs = {
      {"html", "copy_html", html_corpus().size()},
      {"rtf", "copy_rtf", rtf_corpus().size()},
      {"plain", "copy_plain", plain_corpus().size()},
  };
  for (const auto& [name, baseline, bytes] : text_runs) {
    // A benchmark filter can leave runs out, and at() would throw for a missing name.
    if (!have("BM_" + name)) continue;
    // Bytes over seconds per iteration, in units of 10^6 bytes: 8.4 million bytes in 0.05 s gives
    // 168 MB/s, printed as 1.68x the target.
    const double mbps = static_cast<double>(bytes) / 1e6 / s.at("BM_" + name);
    fmt::print("  {:6} {:8.1f} MB/s  ({:.2f}x the 100 MB/s target", name, mbps, mbps / 100.0);
    if (have("BM_" + baseline)) fmt::print(", {:.1f}x slower than a plain copy", s.at("BM_" + name) / s.at("BM_" + baseline));
    fmt::print(")\n");
  }
  for (int pages : {5, 200}) {
    // Must match the registered name, argument and suffix exactly, for example
    // "BM_pdf_ours/5/real_time".
    const std::string ours = fmt::format("BM_pdf_ours/{}/real_time", pages);
    const std::string theirs = fmt::format("BM_pdf_pdftotext/{}/real_time", pages);
    if (!have(ours) || !have(theirs)) continue;
    fmt::print("  pdf {:3} pages: ours {:7.2f} ms, pdftotext {:7.2f} ms, ratio {:.2f}x\n", pages, s.at(ours) * 1e3,
               s.at(theirs) * 1e3, s.at(ours) / s.at(theirs));
  }
  std::error_code ignored;
  // If no PDF run was selected, this call creates the folder and removes it at once. The error
  // code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(work_dir(), ignored);
  benchmark::Shutdown();
  return 0;
}
