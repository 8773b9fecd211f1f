#pragma once

#include "src/EngineSettings.h"
#include "src/Translation.h"

#include <QObject>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tavrin::osmera {
class AsyncService;
class TranslationModel;
struct Response;
}  // namespace tavrin::osmera

/// Source words per second over an elapsed time in nanoseconds, rounded up; 0 for no words, and
/// at most the largest int (also for a zero elapsed time).
int wordsPerSecond(int words, std::int64_t nanoseconds);

/// The engine bridge: one worker thread that loads model directories and translates the newest
/// text through the translation service, reporting through signals emitted on that thread. Only
/// the newest pending text and model count; a load that fails keeps the model loaded before it.
/// setModel, model, translate and the destructor belong to the owner's thread; the destructor
/// blocks until the worker ends.
class TavrinInterface : public QObject {
  Q_OBJECT
public:
  /// Starts the worker thread.
  explicit TavrinInterface(QObject* parent = nullptr);
  /// Drops pending work, gives up a running translation, waits for a model load to end, joins.
  ~TavrinInterface() override;

  /// Loads the model directory next (replacing a pending model, interrupting a running
  /// translation); the directory already loaded, with the same settings, is not read again. An
  /// empty directory only forgets the current one. Does not block.
  void setModel(const QString& directory, const EngineSettings& settings);
  /// The directory last given to setModel (empty at first), whether or not it has loaded yet.
  QString model() const { return modelPath; }
  /// Translates the text once the worker is free, replacing a text still pending; ignored before
  /// a model directory was given. Does not block.
  void translate(const QString& text);
  /// Translates the text after every text queued before it, keeping them all: the service works
  /// on all of them at once and translationReady comes once per text, in the order given. A later
  /// setModel drops what is queued or running. Ignored before a model directory was given. Does not block.
  void enqueue(const QString& text);

signals:
  void translationReady(Translation translation);
  void pendingChanged(bool isBusy);
  /// A translation failed.
  void error(QString message);
  /// The model directory could not be loaded: `kept` is the one still loaded (empty for none). The
  /// texts still waiting are dropped, unless another model is pending.
  void modelLoadFailed(QString directory, QString kept, QString message);
  /// The engine's workers have taken every sentence given so far (some may still be running):
  /// emitted from a worker thread each time that happens.
  void queueDrained();

private:
  struct ModelChange {
    std::string directory;
    EngineSettings settings;
  };
  struct Result {
    std::shared_ptr<tavrin::osmera::Response> response;
    int speed = 0;
  };

  void run();
  void loadModel(const ModelChange& change);
  void translateText(std::string text);
  void translateQueued(std::deque<std::string> texts);

  std::unique_ptr<std::string> pendingText;
  std::deque<std::string> queuedTexts;
  std::unique_ptr<ModelChange> pendingModelChange;
  bool exitRequested = false;
  // One mutex for the pending items and the result slot, so a wait for a result also wakes for a
  // model change or the exit request.
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result> result;
  std::uint64_t textToken = 0;  // the text whose completion counts; late ones carry older tokens

  // The worker's own: built and released only on the worker thread.
  std::unique_ptr<tavrin::osmera::AsyncService> service;
  std::shared_ptr<tavrin::osmera::TranslationModel> translationModel;
  std::optional<ModelChange> loaded;  // what translationModel was built from

  std::thread worker;
  QString modelPath;

  Q_DISABLE_COPY(TavrinInterface)
};
