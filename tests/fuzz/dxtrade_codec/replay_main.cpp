// Stand-in for libFuzzer where the compiler has none (g++): replays the seed corpus, then feeds random
// mutations of it for a bounded time. Usage: <program> <corpus dir> <seconds>. Exit status 0 unless an input
// crashes the harness (which then takes the process down, as under libFuzzer).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Drives the harness's entry point from main: corpus files are read whole into memory and run
// unchanged, then mutants, each built from a copy of a randomly picked seed, run in batches until
// the time is up. Mutants are not added to the corpus, so changes never pile up beyond one mutate
// call. The generator's fixed seed repeats the same choices for the same corpus in the same order;
// only how many are run depends on speed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  static const std::string tokens[] = {
      "|",        "0|",   "12|", "{",  "}", "\"", "\xC3\xA9",           "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
      "\xF0\x9F", "null", "1.5", "-1", "[", "]",  "\"type\":\"QUOTE\"", "\"body\":",    "99999999999|"};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // May equal s.size(), which insert takes as appending; the cases that overwrite, erase or copy
    // wrap it with % s.size(), so on a 5-byte string 5 becomes 0.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
        break;
      case 1: s.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
        break;
      case 3: s.insert(at, tokens[rng() % std::size(tokens)]); break;
      case 4: {
        const std::string& other = corpus[rng() % corpus.size()];
        s.insert(at, other.substr(0, rng() % (other.size() + 1)));
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(at % s.size(), 1 + rng() % 16));
        break;
    }
  }
  // Up to four steps can each splice in a long seed, so the result is cut here.
  if (s.size() > 8192) s.resize(8192);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus dir> <seconds>\n", argv[0]);
    return 2;
  }
  std::vector<std::string> corpus;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(entry.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One empty seed keeps the rng() % corpus.size() below from dividing by zero.
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& c : corpus) run(c);

  std::mt19937_64 rng(20240601);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  std::size_t runs = corpus.size();
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run(mutate(corpus[rng() % corpus.size()], corpus, rng));
  }
  std::printf("%zu inputs, no crash\n", runs);
  return 0;
}
