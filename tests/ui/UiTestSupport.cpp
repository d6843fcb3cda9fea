/*
 * Prepares what the window tests share: an environment of their own, process libraries switched to
 * missing for a scope, and helper processes with a recognisable name. A NamedHelper owns the
 * temporary directory holding its copy of the helper, so it must still exist when StartChild
 * launches that copy.
 */
#include "UiTestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include "support/ChildProcess.h"

namespace uitest {

void IsolateFromOtherCopies() {
  // Static, so the directory outlasts this call; a plain local would be deleted on return while
  // XDG_RUNTIME_DIR still named it.
  static QTemporaryDir runtime;
  QVERIFY(runtime.isValid());
  QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  qputenv("LAB4_TEST_NAMESPACE", QByteArray::fromStdString(testsupport::UniqueName("ui")));
  // The trace is for tests that drive the built program; here it would
  // replace the dialogs the tests record.
  qunsetenv("LAB4_TEST_TRACE");
}

MissingLibraries::MissingLibraries(std::initializer_list<os::Library> libraries) : libraries_(libraries) {
  for (const auto library : libraries_) os::SetLibraryAvailabilityForTesting(library, os::Availability::Missing);
}

MissingLibraries::~MissingLibraries() {
  // Sets Present rather than the earlier state, so of two nested objects naming one library, the
  // inner one ends the effect for both.
  for (const auto library : libraries_) os::SetLibraryAvailabilityForTesting(library, os::Availability::Present);
}

QString UniqueSuffix() {
  // Padding keeps the length at eight digits: 0x1a2b becomes 00001a2b.
  return QString::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, u'0');
}

// path_ is built from dir_, so dir_ must stay declared before it.
NamedHelper::NamedHelper(const QString& fileName) : name_(fileName), path_(dir_.filePath(fileName)) {
  const QString source = QString::fromStdString(testsupport::HelperPath("window_wait_child"));
  if (!QFile::copy(source, path_)) qFatal("cannot copy %s to %s", qPrintable(source), qPrintable(path_));
  QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

std::unique_ptr<testsupport::ChildProcess> StartChild(const NamedHelper& helper) {
  using namespace std::chrono_literals;
  auto child = std::make_unique<testsupport::ChildProcess>(helper.Path(), std::vector<std::string>{},
                                                           testsupport::ChildProcess::CaptureOutput::Yes);
  if (!child->Started() || !child->WaitForLine("ready", 10s)) return nullptr;
  return child;
}

}  // namespace uitest
