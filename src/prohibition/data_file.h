#pragma once
// The data file and its locator: where the prohibition list lies, how a new one begins,
// and the location flow that finds or creates it at the main window's first activation.
#include <string>
#include <string_view>

class TOpenDialog;

namespace prohibition {

// A new data file holds this alone, without a line end: 72 bytes.
inline constexpr std::string_view kBanner = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE";
inline constexpr const char* kLocatorName = "Gdata.loc";

// The main window hands over its open-file dialog, whose file name is the data file
// path for the whole run, and its located flag.
void BindDataFile(TOpenDialog* dialog, const bool* located);
std::string DataFilePath();
bool DataFileLocated();

// The OK/Cancel box, the open-file dialog and, for a missing file, the offer to create
// it, until a file is found or made (true) or the user cancels (false). On true the
// dialog's file name is the data file path.
bool RunLocationFlow(TOpenDialog& dialog);

// Creates the data file with the banner. Throws with the reason when it cannot.
void CreateDataFile(const std::string& path);

// The locator's full path: the system folder and "Gdata.loc".
std::string LocatorPath();
// Publishes the data file path: the locator holds exactly its bytes. Returns false when
// the locator cannot be written.
bool WriteLocator(const std::string& dataFilePath);

}  // namespace prohibition
