// Shared by the window's QtTest executables.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>
#include <vector>

#include "os/process/ProcessSeam.h"
#include "support/ChildProcess.h"
#include "ui/toolkit/MessageDialog.h"

namespace uitest {

// Gives this test process a runtime directory and mutex namespace of its
// own, so that no other copy of the program (or another test) finds its
// windows. Call before any window is registered.
void IsolateFromOtherCopies();

// Records every ShowMessage text instead of showing a dialog.
class MessageRecorder {
 public:
  MessageRecorder() : scope_([this](const QString& text) { messages.append(text); }) {}
  QStringList messages;

 private:
  ScopedMessageDialogHandler scope_;
};

// The wait-test helper program copied under a name of this test's choosing,
// so that its processes can be picked out in the process list by name.
class NamedHelper {
 public:
  explicit NamedHelper(const QString& fileName);
  const QString& Name() const { return name_; }
  std::string Path() const { return path_.toStdString(); }

 private:
  QTemporaryDir dir_;
  QString name_;
  QString path_;
};

// Makes the given process libraries missing while it lives.
class MissingLibraries {
 public:
  MissingLibraries(std::initializer_list<os::Library> libraries);
  ~MissingLibraries();
  MissingLibraries(const MissingLibraries&) = delete;
  MissingLibraries& operator=(const MissingLibraries&) = delete;

 private:
  std::vector<os::Library> libraries_;
};

// Starts a copy of `helper` and waits for its "ready"; null when it did not start.
std::unique_ptr<testsupport::ChildProcess> StartChild(const NamedHelper& helper);

// A short name unique to this run: `prefix` and hexadecimal digits.
QString UniqueSuffix();

}  // namespace uitest
