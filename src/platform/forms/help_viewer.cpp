/*
 * Shows one help topic at a time, rendered to HTML from the document last passed to Open. The
 * browser follows no links itself; a "topic" link shows the topic whose number is its path. The
 * test handler is only stored and returned here.
 */
#include "platform/forms/help_viewer.h"

#include <QUrl>
#include <utility>

namespace {
HelpHandler& Handler() {
  static HelpHandler handler;
  return handler;
}
}  // namespace

THelpViewer::THelpViewer() {
  setWindowTitle(QStringLiteral("Vexlor Help"));
  setOpenLinks(false);
  resize(560, 480);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    // A path that is not a number reads as 0, which shows the contents.
    if (url.scheme() == QLatin1String("topic")) Show(url.path().toInt());
  });
}

void THelpViewer::Open(os::HelpDocument document, int topic) {
  document_ = std::move(document);
  Show(topic);
  show();
  raise();
  activateWindow();
}

void THelpViewer::Show(int topic) { setHtml(QString::fromStdString(os::TopicHtml(document_, topic))); }

void SetHelpHandlerForTesting(HelpHandler handler) { Handler() = std::move(handler); }

const HelpHandler& HelpHandlerForTesting() { return Handler(); }
