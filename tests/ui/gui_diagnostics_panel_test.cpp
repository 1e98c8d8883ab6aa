// The diagnostics panel, offscreen: raw lines against what it shows, and the
// heights of its sizes inside the real window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTabWidget>
#include <QToolButton>

#include "ui/diagnostics_panel.h"
#include "ui/main_window.h"
#include "ui/widgets.h"

namespace velmora {
namespace {

// Checks that the panel keeps its lines as they were written and derives the shown text from them,
// that its button leads round the three sizes, and what those sizes do to the layout of the real
// window. The first two tests use a panel on its own. The last one goes through the window, which
// sets the splitter shares along with the panel's minimum height.
TEST(DiagnosticsPanel, KeepsRawLinesAndShowsThemInTheCurrentLanguage) {
  DiagnosticsPanel panel;
  panel.retranslate(QStringLiteral("en"));
  panel.append_line(QStringLiteral("Warteschlange abgeschlossen."));
  panel.append_line(QStringLiteral("eine Zeile, die kein Katalog kennt"));
  EXPECT_EQ(panel.editor()->toPlainText(), QStringLiteral("Queue completed.\neine Zeile, die kein Katalog kennt"));
  EXPECT_EQ(std::vector<QString>(panel.raw_lines().begin(), panel.raw_lines().end()),
            (std::vector<QString>{QStringLiteral("Warteschlange abgeschlossen."),
                                  QStringLiteral("eine Zeile, die kein Katalog kennt")}));
  EXPECT_EQ(panel.title(), QStringLiteral("Status && diagnostics"));  // "&" is no shortcut marker

  // A language change rebuilds the text from the raw lines, not from the
  // translations shown before.
  panel.retranslate(QStringLiteral("de"));
  EXPECT_EQ(panel.editor()->toPlainText(),
            QStringLiteral("Warteschlange abgeschlossen.\neine Zeile, die kein Katalog kennt"));
  panel.append_line(QStringLiteral("Warteschlange abgeschlossen."));
  // The leading line break shows that the new line was added after the rebuilt text and did not
  // replace it.
  EXPECT_TRUE(panel.editor()->toPlainText().endsWith(QStringLiteral("\nWarteschlange abgeschlossen.")));
}

// One panel takes all cases in order, so each starts from the size before it: "huge" arrives in
// fullscreen and must still end as compact. The tooltip describes the size the next click gives,
// not the current one.
TEST(DiagnosticsPanel, ButtonTellsTheNextSizeAndUnknownModesCountAsCompact) {
  DiagnosticsPanel panel;
  struct Case {
    QString requested, mode, next, tooltip;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("compact"), QStringLiteral("compact"), QStringLiteral("expanded"),
       QStringLiteral("Vier Diagnosezeilen anzeigen")},
      {QStringLiteral("expanded"), QStringLiteral("expanded"), QStringLiteral("fullscreen"),
       QStringLiteral("Diagnose im Programm maximieren")},
      {QStringLiteral("fullscreen"), QStringLiteral("fullscreen"), QStringLiteral("compact"),
       QStringLiteral("Normale Downloader-Ansicht wiederherstellen")},
      {QStringLiteral("huge"), QStringLiteral("compact"), QStringLiteral("expanded"),
       QStringLiteral("Vier Diagnosezeilen anzeigen")},
  };
  for (const Case& c : cases) {
    panel.set_mode(c.requested);
    EXPECT_EQ(panel.mode(), c.mode) << c.requested.toStdString();
    EXPECT_EQ(panel.mode_button()->toolTip(), c.tooltip) << c.requested.toStdString();
    EXPECT_EQ(DiagnosticsPanel::next_mode(panel.mode()), c.next) << c.requested.toStdString();
  }
}

TEST(DiagnosticsPanel, FourLinesKeepTheTwoLineFloorAndOnlyChangeTheSplit) {
  DownloadMainWindow window(nullptr);
  window.resize(1320, 820);
  window.show();
  // Lets the layout of the shown window settle before heights are read from it.
  QCoreApplication::processEvents();
  DiagnosticsPanel* panel = window.diagnostics_panel();
  const int two_lines = panel->editor_height(2);
  const int four_lines = panel->editor_height(4);
  // Without a real difference the comparison of the growth below would hold even if nothing had
  // moved.
  ASSERT_GT(four_lines, two_lines);

  window.set_diagnostics_mode(QStringLiteral("compact"));
  const int compact_minimum = panel->minimumHeight();
  // Index 1 is the diagnostics share of the splitter, index 0 the downloader view above it.
  const int compact_height = window.splitter()->sizes().at(1);
  EXPECT_EQ(compact_height, panel->preferred_height(2));

  window.set_diagnostics_mode(QStringLiteral("expanded"));
  // The floor stays at two lines, so the extra height is only a share that the splitter can take
  // back.
  EXPECT_EQ(panel->minimumHeight(), compact_minimum);
  EXPECT_EQ(window.splitter()->sizes().at(1), panel->preferred_height(4));
  // Title and frame are part of both heights and cancel out, leaving exactly the two added lines.
  EXPECT_EQ(window.splitter()->sizes().at(1) - compact_height, four_lines - two_lines);

  window.set_diagnostics_mode(QStringLiteral("fullscreen"));
  EXPECT_EQ(panel->minimumHeight(), 0);
  EXPECT_EQ(window.splitter()->sizes().at(0), 0);
  EXPECT_FALSE(window.download_form()->isVisible());

  // Coming from fullscreen, the fallback has to bring back both the minimum height and the hidden
  // form.
  window.set_diagnostics_mode(QStringLiteral("something else"));
  EXPECT_EQ(window.diagnostics_mode(), QStringLiteral("compact"));
  EXPECT_EQ(panel->minimumHeight(), compact_minimum);
  EXPECT_TRUE(window.download_form()->isVisible());
}

}  // namespace
}  // namespace velmora
