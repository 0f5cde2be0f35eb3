// The prohibition list with data files of 1,000, 10,000 and 100,000 entries: the load
// into the sorted entries list against `sort -f` of the same file, and one add or delete
// with its save against writing the same bytes as durably (`dd conv=fsync`), side by side
// in one run; then how each grows from size to size, and how the entries window answers
// scrolling and selecting at the largest size. Both the load and sort -f order by the
// en_US.UTF-8 collation (bench/run.sh makes the locale where the machine lacks it).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/forms/list_items.h"
#include "platform/forms/listbox.h"
#include "process.h"
#include "ratio_reporter.h"
#include "temp_dir.h"

namespace {

const int kSizes[] = {1000, 10000, 100000};

// Window keys as the list holds them: a caption, a tab, a class name.
std::string MakeFile(int entries, unsigned seed) {
  static const char* words[] = {"Mail",   "Inbox",  "Terminal", "Editor", "Browser", "Player", "Chat",  "Game",
                                "Viewer", "Office", "Notes",    "Calc",   "Draw",    "Music",  "Photo", "Files"};
  static const char* classes[] = {"MailFrame", "XTerm", "Gedit", "Firefox", "Vlc", "Pidgin", "Steam", "Evince"};
  std::mt19937 random(seed);
  std::string out = "   _WARNING! Do Not Edit This Text With Any Other Program But KESTAN.EXE\r\n";
  for (int i = 0; i < entries; ++i) {
    out += words[random() % 16];
    out += ' ';
    out += words[random() % 16];
    out += " - window " + std::to_string(random() % 1000000);
    out += '\t';
    out += classes[random() % 8];
    out += "\r\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Without the locale, sort -f would order by bytes, a far cheaper job than the
  // collation the list does.
  setenv("LC_ALL", "en_US.UTF-8", 1);
  if (!std::setlocale(LC_ALL, "")) {
    std::fprintf(stderr, "The en_US.UTF-8 locale is missing; bench/run.sh makes it.\n");
    return 1;
  }
  QApplication app(argc, argv);
  testing_support::TempDir dir;
  std::map<int, std::string> files;
  // Each list also as this program saves it: in order.
  std::map<int, std::string> saved;
  for (int n : kSizes) {
    files[n] = dir.File("list-" + std::to_string(n) + ".dat");
    testing_support::WriteBytes(files[n], MakeFile(n, static_cast<unsigned>(n)));
    saved[n] = dir.File("saved-" + std::to_string(n) + ".dat");
    TListItems items;
    items.SetSorted(true);
    items.LoadFromFile(files[n]);
    items.SaveToFile(saved[n]);
  }
  const std::string copy = dir.File("copy.dat");

  // The load into the sorted entries list, and sort -f of the same file.
  const auto loadAndSort = [](const std::string& load, const std::string& sort, const std::string& file) {
    benchmark::RegisterBenchmark(load.c_str(),
                                 [file](benchmark::State& state) {
                                   TListBox list(nullptr, "ListBox3");
                                   list.SetSorted(true);
                                   for (auto _ : state) {
                                     list.Items->LoadFromFile(file);
                                     benchmark::DoNotOptimize(list.Items->Count());
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(
        sort.c_str(),
        [file](benchmark::State& state) {
          for (auto _ : state)
            benchmark::DoNotOptimize(testing_support::RunCommand("sort -f '" + file + "' > /dev/null"));
        })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  for (int n : kSizes) {
    const std::string& file = files[n];
    const std::string size = std::to_string(n);
    loadAndSort("load/" + size, "sort_f/" + size, file);
    loadAndSort("load_saved/" + size, "sort_f_saved/" + size, saved[n]);
    benchmark::RegisterBenchmark(("toggle/" + size).c_str(),
                                 [file](benchmark::State& state) {
                                   TListBox list(nullptr, "ListBox3");
                                   list.SetSorted(true);
                                   list.Items->LoadFromFile(file);
                                   const std::string key = "Mail Terminal - window added\tXTerm";
                                   for (auto _ : state) {
                                     // One add or one delete, each with its save, as a click does.
                                     const int at = list.Items->IndexOf(key);
                                     list.Items->BeginUpdate();
                                     if (at < 0) {
                                       list.Items->Add(key);
                                     } else {
                                       list.Items->Delete(at);
                                     }
                                     list.Items->EndUpdate();
                                     list.Items->SaveToFile(file);
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("dd_fsync/" + size).c_str(),
                                 [file, copy](benchmark::State& state) {
                                   for (auto _ : state) {
                                     benchmark::DoNotOptimize(testing_support::RunCommand(
                                         "dd if='" + file + "' of='" + copy + "' conv=fsync status=none"));
                                   }
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }

  const auto times = bench::RunAll(argc, argv);

  std::printf("\nRatios (goals: the load within 2 times of sort -f, a toggle within 2 times of dd conv=fsync)\n");
  for (int n : kSizes) {
    const std::string s = std::to_string(n);
    bench::PrintRatio("load / sort -f, " + s + " entries in random order", times, "load/" + s, "sort_f/" + s);
    bench::PrintRatio("load / sort -f, " + s + " entries as saved (in order)", times, "load_saved/" + s,
                      "sort_f_saved/" + s);
    bench::PrintRatio("toggle / dd conv=fsync, " + s + " entries", times, "toggle/" + s, "dd_fsync/" + s);
  }
  std::printf("\nGrowth from size to size (n log n would be %.1f and %.1f)\n",
              10.0 * std::log(10000.0) / std::log(1000.0), 10.0 * std::log(100000.0) / std::log(10000.0));
  for (const char* what : {"load", "load_saved", "toggle", "sort_f", "dd_fsync"}) {
    for (int i = 0; i + 1 < 3; ++i) {
      const std::string a = std::string(what) + "/" + std::to_string(kSizes[i + 1]);
      const std::string b = std::string(what) + "/" + std::to_string(kSizes[i]);
      bench::PrintRatio(
          std::string(what) + " growth " + std::to_string(kSizes[i]) + " -> " + std::to_string(kSizes[i + 1]), times, a,
          b);
    }
  }

  // The entries window at 100,000 entries: a jump to the end and a selection there, each
  // with the repaint the user waits for.
  TListBox list(nullptr, "ListBox3");
  list.SetSorted(true);
  list.resize(419, 534);
  list.show();
  list.Items->LoadFromFile(files[100000]);
  QApplication::processEvents();
  QElapsedTimer timer;
  timer.start();
  constexpr int kSteps = 50;
  for (int i = 0; i < kSteps; ++i) {
    list.verticalScrollBar()->setValue(i % 2 ? 0 : list.verticalScrollBar()->maximum());
    list.viewport()->repaint();
  }
  const double scrollMs = static_cast<double>(timer.nsecsElapsed()) / 1e6 / kSteps;
  timer.restart();
  for (int i = 0; i < kSteps; ++i) {
    list.SetItemIndex((i * 1999) % list.Items->Count());
    list.scrollTo(list.currentIndex());
    list.viewport()->repaint();
  }
  const double selectMs = static_cast<double>(timer.nsecsElapsed()) / 1e6 / kSteps;
  std::printf(
      "\nEntries window at 100,000 entries: scroll end to end %.2f ms, select and show an entry %.2f ms "
      "(a frame at 60 Hz is 16.7 ms)\n",
      scrollMs, selectMs);
  return 0;
}
