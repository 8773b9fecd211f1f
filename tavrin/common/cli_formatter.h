#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace tavrin {
namespace cli {

/// Help formatter with word-wrapped option descriptions when a screen width is set.
class CLIFormatter : public CLI::Formatter {
public:
  CLIFormatter(uint64_t columnWidth, uint64_t screenWidth);
  ~CLIFormatter() override = default;
  std::string make_option_desc(const CLI::Option* option) const override;

private:
  uint64_t columnWidth_;
  uint64_t screenWidth_;
};

}  // namespace cli
}  // namespace tavrin
