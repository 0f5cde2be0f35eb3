#pragma once
// The help viewer that stands in for the system's help engine: one window, which the
// application object makes at the first help request and owns. The help files
// themselves are read and rendered below, in platform/os/help.h.
#include <QTextBrowser>
#include <functional>
#include <string>

#include "platform/os/help.h"

class THelpViewer : public QTextBrowser {
 public:
  THelpViewer();
  // Shows the document at the topic (0: the contents) and brings the window up.
  void Open(os::HelpDocument document, int topic);

 private:
  void Show(int topic);

  os::HelpDocument document_;
};

// What a help request does instead of opening the viewer (tests see the requests);
// an empty function restores the viewer.
using HelpHandler = std::function<bool(const os::HelpRequest& request, std::string* error)>;
void SetHelpHandlerForTesting(HelpHandler handler);
const HelpHandler& HelpHandlerForTesting();
