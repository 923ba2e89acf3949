// The first page: what this run will do (from the detection of an earlier installation), the
// data directory, and the install button.
#pragma once

#include "support/DetectedInstallInfo.h"
#include "window-toolkit/Quollkit.h"

#include <functional>
#include <memory>

namespace Tarnu::TarnuDB::Installer {

// Finds what an earlier installation left; DetectedInstallInfo::Detect in the installer.
using DetectFunction = std::function<std::shared_ptr<const DetectedInstallInfo>()>;

namespace detail {
// Holds the edit box's font, so that it is made before the page's window (a base constructed
// ahead of the window).
struct DataDirectoryFontHolder {
    DataDirectoryFontHolder();
    std::shared_ptr<Quollkit::Font> DataDirectoryFont;
};
}  // namespace detail

class InstallConfigPage : public detail::DataDirectoryFontHolder, public Quollkit::Controls::UserControl {
public:
    static constexpr COLORREF DataDirectoryLabelColor = 0x008B0000;

    InstallConfigPage(CreateKey key, Quollkit::QuollWindow* parent);

    std::shared_ptr<Quollkit::Controls::Button> InstallButton;
    std::shared_ptr<Quollkit::Controls::Label> MessageLabel;
    std::shared_ptr<Quollkit::Controls::Label> DataDirectoryLabel;
    std::shared_ptr<Quollkit::Controls::EditBox> DataDirectoryBox;
    // Raised with (this page, the click's event data) when the install button is clicked.
    Quollkit::HandlerList<Quollkit::Controls::QuollNativeControl&, const Quollkit::EventArgs&> InstallClicked;
    // The one detection of this run; null until InitializeComponent has finished.
    std::shared_ptr<const DetectedInstallInfo> DetectedInfo;

    // Runs the detection, builds the four controls and words the page. Errors of the
    // detection are not caught here.
    void InitializeComponent(const DetectFunction& detect);
    void ApplyAnchor(Quollkit::Controls::Anchor anchor, Quollkit::Controls::Margins margins) override;

    std::wstring ToString() const override { return L"Tarnu.TarnuDB.Installer.InstallConfigPage"; }

private:
    void InstallButton_Click(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
};

}  // namespace Tarnu::TarnuDB::Installer
