// Image-reference parsing, run on every pull, push, run and tag, against a
// plain split of the same texts into domain, path, tag and digest that
// validates nothing: the gap is the price of the grammar checks.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "VantrelOCI/Reference.h"

namespace {

const std::vector<std::string>& references() {
  static const std::vector<std::string> texts = {
      "alpine",
      "alpine:3.19",
      "team/app:1.0",
      "registry.example.com/team/app:v2",
      "localhost:5000/tools/builder:latest",
      "docker.io/library/ubuntu@sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "[::1]:5000/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y/z/"
      "really-long-repository_name.with.dots:tag",
  };
  return texts;
}

struct PlainSplit {
  std::string domain, path, tag, digest;
};

// The baseline: split at the first slash (domain when it has a dot or a
// colon or is "localhost"), then at "@" and the last ":" after the path.
PlainSplit plainSplit(const std::string& text) {
  PlainSplit result;
  std::string_view rest = text;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view first = rest.substr(0, slash);
    if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
      result.domain = first;
      rest.remove_prefix(slash + 1);
    }
  }
  if (auto at = rest.find('@'); at != std::string_view::npos) {
    result.digest = rest.substr(at + 1);
    rest = rest.substr(0, at);
  }
  auto lastSlash = rest.rfind('/');
  if (auto colon = rest.rfind(':');
      colon != std::string_view::npos && (lastSlash == std::string_view::npos || colon > lastSlash)) {
    result.tag = rest.substr(colon + 1);
    rest = rest.substr(0, colon);
  }
  result.path = rest;
  return result;
}

void BM_ReferenceParse(benchmark::State& state) {
  const std::string& text = references()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(VantrelOCI::Reference::parse(text));
  state.SetLabel(text.substr(0, 40));
}

void BM_PlainSplit(benchmark::State& state) {
  const std::string& text = references()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) benchmark::DoNotOptimize(plainSplit(text));
  state.SetLabel(text.substr(0, 40));
}

void BM_ReferenceParseNormalizeDescribe(benchmark::State& state) {
  const std::string& text = references()[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto reference = VantrelOCI::Reference::parse(text);
    reference->normalize();
    benchmark::DoNotOptimize(reference->description());
  }
  state.SetLabel(text.substr(0, 40));
}

void BM_ReferenceParseRefused(benchmark::State& state) {
  const std::string text = "registry.example.com/Team/App:v2";
  for (auto _ : state) {
    try {
      VantrelOCI::Reference::parse(text);
    } catch (const std::exception& error) {
      benchmark::DoNotOptimize(error.what());
    }
  }
}

void allReferences(benchmark::internal::Benchmark* benchmark) {
  for (std::size_t i = 0; i < references().size(); ++i) benchmark->Arg(static_cast<int>(i));
}

BENCHMARK(BM_ReferenceParse)->Apply(allReferences);
BENCHMARK(BM_PlainSplit)->Apply(allReferences);
BENCHMARK(BM_ReferenceParseNormalizeDescribe)->Apply(allReferences);
BENCHMARK(BM_ReferenceParseRefused);
BENCHMARK(BM_ReferenceParse)->Arg(3)->Threads(4);

}  // namespace
