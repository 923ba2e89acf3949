/*
 * Builds the first page from a single detection of an earlier installation. InitializeComponent
 * calls the detect function once and fills the data directory box. It then words the message and
 * the install button through WordConfigPage, and only at the end stores the detection in
 * DetectedInfo. ApplyAnchor positions the four controls. A click on the install button is only
 * forwarded to InstallClicked.
 */
#include "InstallConfigPage.h"

#include "FrontEnd.h"

#include "async/errors.h"

namespace Tarnu::TarnuDB::Installer {

using namespace Quollkit;
using namespace Quollkit::Controls;

detail::DataDirectoryFontHolder::DataDirectoryFontHolder()
    : DataDirectoryFont(Font::Create(L"Segoe UI", 18, 400)) {}

InstallConfigPage::InstallConfigPage(CreateKey key, QuollWindow* parent) : UserControl(key, parent) {}

void InstallConfigPage::InitializeComponent(const DetectFunction& detect) {
    std::shared_ptr<const DetectedInstallInfo> info = detect();
    // A detection that returns null is rejected before any control is created.
    if (!info) throw ArgumentNullError(L"info");
    std::optional<std::wstring> directory = DirectoryTextFor(info->DataPath);

    MessageLabel = CreateControl<Label>({{0, 0}, {100, 50}});

    DataDirectoryLabel = CreateControl<Label>({{5, 5}, {100, 20}});
    DataDirectoryLabel->Text(std::wstring(L"Data Directory"));
    DataDirectoryLabel->TextColor = DataDirectoryLabelColor;

    DataDirectoryBox = CreateControl<EditBox>({{5, 22}, {300, 25}});
    // When DirectoryTextFor gives a directory, the box shows it and is disabled. Otherwise it
    // proposes the product folder under ProgramData, taken from the known folder or the
    // environment, and stays editable.
    DataDirectoryBox->Text(directory ? *directory
                                     : JoinPath(KnownFolderOrEnvironment(FOLDERID_ProgramData, L"ProgramData"),
                                                kProductFolderName));
    DataDirectoryBox->Font(DataDirectoryFont);
    DataDirectoryBox->Enabled(!directory.has_value());

    InstallButton = CreateControl<Button>({{0, 0}, {100, 30}});
    InstallButton->Text(std::wstring(L"Install"));
    InstallButton->Click += [this](QuollNativeControl& sender, const EventArgs& e) { InstallButton_Click(sender, e); };

    ConfigPageWording wording = WordConfigPage(*info, DetectedInstallInfo::CurrentVersion);
    MessageLabel->Text(wording.Message);
    InstallButton->Text(wording.ButtonText);
    // The button is hidden through its native window rather than destroyed, so its Click handler
    // stays attached.
    if (!wording.ButtonVisible) NativeMethods::ShowWindow(InstallButton->Handle(), SW_HIDE);

    // Stored last, so DetectedInfo stays null if anything above throws.
    DetectedInfo = std::move(info);
}

void InstallConfigPage::ApplyAnchor(Anchor anchor, Margins margins) {
    QuollNativeControl::ApplyAnchor(anchor, margins);
    if (MessageLabel) MessageLabel->ApplyAnchor(Anchor::Left | Anchor::Top | Anchor::Right, {0, 0, 0, 0});
    if (DataDirectoryLabel)
        DataDirectoryLabel->ApplyAnchor(Anchor::Left | Anchor::Top | Anchor::Right, {0, 50, 150, 0});
    if (DataDirectoryBox) DataDirectoryBox->ApplyAnchor(Anchor::Top | Anchor::Right, {0, 50, 0, 0});
    // The install button stretches along the bottom, inset by the 100 margins on both sides.
    if (InstallButton) InstallButton->ApplyAnchor(Anchor::Left | Anchor::Right | Anchor::Bottom, {100, 0, 100, 0});
}

void InstallConfigPage::InstallButton_Click(QuollNativeControl&, const EventArgs& e) {
    InstallClicked.Raise(*this, e);
}

}  // namespace Tarnu::TarnuDB::Installer
