// Shading one range at the end of a long document costs about what it costs in a one-line
// document: the highlighter starts its walk at the block of the first range.
#include "src/AlignmentHighlighter.h"

#include <QGuiApplication>
#include <QTextBlock>
#include <QTextDocument>

#include <benchmark/benchmark.h>

namespace {

void shadeLastBlock(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  QString text;
  for(int i = 0; i < lines; ++i)
    text += QStringLiteral("Line %1 of a document with some words to shade.\n").arg(i);
  text.chop(1);
  QTextDocument document(text);
  AlignmentHighlighter highlighter;
  highlighter.setDocument(&document);
  const auto start = static_cast<std::uint64_t>(document.lastBlock().position());
  // Two ranges in turn, so that each call changes the block's formats.
  const QVector<WordAlignment> first{{start + 5, start + 9, 1.0f}}, second{{start + 15, start + 23, 0.4f}};
  bool flip = false;
  for(auto _ : state) {
    highlighter.highlight(flip ? first : second);
    flip = !flip;
  }
  state.SetLabel(QStringLiteral("%1 lines").arg(lines).toStdString());
}

}  // namespace

BENCHMARK(shadeLastBlock)->Arg(1)->Arg(5000);

int main(int argc, char** argv) {
  // No display is needed for documents that are only laid out.
  if(qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
