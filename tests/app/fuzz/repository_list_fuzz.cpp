// Fuzz target: a repository's models.json, parsed as a fetched list is. Every published model it
// yields must come from the list's repository; anything else that stops the run, and any leak,
// is a finding.
#include <cstddef>
#include <cstdint>

#include "src/JsonReader.h"
#include "src/ModelManager.h"
#include "src/Settings.h"
#include "tests/app/fuzz/app_fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::appFolders();
  static Settings settings;
  const QString url = QStringLiteral("https://models.example/models.json");
  ModelManager manager(nullptr, &settings);
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
  manager.parseRepositoryList(readJson(body).object(), url);
  for(const Model& model : manager.getRemoteModels())
    if(model.repositoryUrl != url || model.shortName.isEmpty())
      __builtin_trap();
  // Every published model is new or an update: none is installed.
  if(manager.getNewModels().size() + manager.getUpdatedModels().size() > manager.getRemoteModels().size())
    __builtin_trap();
  return 0;
}
