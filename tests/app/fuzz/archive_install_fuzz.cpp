// Fuzz target: installing a downloaded model archive into a fresh model folder. The input is one
// byte of flags, the download's file name up to a NUL, then the archive: a tar that the target
// compresses with gzip, or (flag 2) the bytes of the download as they stand. After every install,
// nothing may have changed outside the model folder; a failed install leaves the folder empty, a
// successful one leaves just the model's folder, listed as installed, and (flag 1) still listed
// when the program starts again. Removing it empties the folder. Anything else is a finding.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "src/ModelManager.h"
#include "src/Settings.h"
#include "tests/app/fuzz/app_fuzz_setup.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

using qn::fuzz::check;

QByteArray gzipped(const char* data, std::size_t size) {
  z_stream stream{};
  check(deflateInit2(&stream, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  QByteArray out(static_cast<int>(deflateBound(&stream, size)), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(static_cast<int>(stream.total_out));
  deflateEnd(&stream);
  return out;
}

// Every path under the folder with its size (folders as -1), the model folder's content left out.
QStringList snapshot(const QString& root, const QString& modelFolder) {
  QStringList entries;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while(it.hasNext()) {
    const QString path = it.next();
    if(path.startsWith(modelFolder + QLatin1Char('/')))
      continue;
    const QFileInfo info = it.fileInfo();
    entries << path + QLatin1Char(' ') + QString::number(info.isDir() ? -1 : info.size());
  }
  entries.sort();
  return entries;
}

QStringList modelFolderEntries(const QString& modelFolder) {
  return QDir(modelFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString& root = qn::fuzz::appFolders();
  static Settings settings;
  if(size == 0 || size > (1u << 20))
    return 0;
  const std::uint8_t flags = data[0];
  const char* rest = reinterpret_cast<const char*>(data) + 1;
  const std::size_t restSize = size - 1;
  const std::size_t nameSize = strnlen(rest, restSize);
  const QString filename = QString::fromUtf8(rest, static_cast<int>(nameSize));
  const char* archive = rest + std::min(nameSize + 1, restSize);
  const std::size_t archiveSize = restSize - std::min(nameSize + 1, restSize);

  // The download sits outside the model folder, as the network's temporary file does.
  QDir(root).mkpath(QStringLiteral("downloads"));
  QFile download(root + QStringLiteral("/downloads/download"));
  check(download.open(QIODevice::ReadWrite | QIODevice::Truncate));
  const QByteArray bytes =
      flags & 2 ? QByteArray(archive, static_cast<int>(archiveSize)) : gzipped(archive, archiveSize);
  check(download.write(bytes) == bytes.size() && download.flush() && download.seek(0));

  ModelManager manager(nullptr, &settings);
  const QString modelFolder = manager.modelDirectory().absolutePath();
  check(modelFolderEntries(modelFolder).isEmpty());
  const QStringList before = snapshot(root, modelFolder);
  const std::optional<Model> model = manager.writeModel(&download, ModelMeta(), filename);
  check(snapshot(root, modelFolder) == before);
  const QStringList left = modelFolderEntries(modelFolder);
  if(!model) {
    check(left.isEmpty());
    check(manager.getInstalledModels().isEmpty());
  } else {
    check(left.size() == 1 && QFileInfo(model->path).absolutePath() == modelFolder
          && QFileInfo(model->path).fileName() == left.first());
    check(manager.getInstalledModels().size() == 1 && manager.getInstalledModels().first().path == model->path);
    if(flags & 1) {
      ModelManager restarted(nullptr, &settings);
      check(restarted.getInstalledModels().size() == 1 && restarted.getInstalledModels().first().path == model->path);
    }
    check(manager.removeModel(*model));
    check(modelFolderEntries(modelFolder).isEmpty());
    check(snapshot(root, modelFolder) == before);
  }
  download.close();
  QFile::remove(download.fileName());
  return 0;
}
