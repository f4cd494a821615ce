/*
 * Draws the configurator's window anew on every ProcessGui call, in ImGui's immediate mode. The
 * widgets read and write the fields of m_model directly and the buttons call its handlers, so the
 * dialog itself keeps little more than its size and scale. The helpers in the unnamed namespace
 * lay out rows of cells, and the Build methods fill them. Init must run once, with an ImGui
 * context in place, before the first ProcessGui call. Popups are driven by two flags in the model,
 * which each popup's builder clears through its return value.
 */
#include "configurator/Dlg.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <imgui.h>

namespace
{

// The dialog's colours, as hexadecimal text: six digits opaque, eight digits with alpha last.
constexpr const char* WINDOW_BACKGROUND_COLOR = "303030";
constexpr const char* HEADERS_COLOR = "404040";
constexpr const char* BUTTON_COLOR = "383838";
constexpr const char* HIGHLIGHT_COLOR = "404040";
constexpr const char* CONTROL_BACKGROUND_COLOR = "282828";
constexpr const char* POPUP_BACKGROUND_COLOR = "404040";
constexpr const char* POPUP_LIST_BACKGROUND_COLOR = "303030";
constexpr const char* BORDER_COLOR = "00000040";
constexpr const char* TEXT_DEFAULT_COLOR = "f0f0f0";
constexpr const char* TOGGLE_CURSOR_COLOR = "004000";

// The window and popup names are never shown, because both flag sets drop the title bar; they
// serve as ImGui's identifiers.
constexpr const char* WINDOW_NAME = "cpdialog";
constexpr const char* DRIVE_POPUP_NAME = "Select drives";
constexpr const char* ALERT_POPUP_NAME = "Alert";

ImVec4 Color(const char* hex)
{
    unsigned long value = std::strtoul(hex, nullptr, 16);
    // The number of digits decides, not the value, since leading zeros vanish in the number.
    // "00000040" has eight digits, giving black with alpha 64 / 255, about 0.25; read as six
    // digits it would be an opaque dark blue.
    bool withAlpha = std::char_traits<char>::length(hex) == 8;
    unsigned long rgb = withAlpha ? value >> 8 : value;
    float alpha = withAlpha ? static_cast<float>(value & 0xFF) / 255.0f : 1.0f;
    return ImVec4(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                  static_cast<float>(rgb & 0xFF) / 255.0f, alpha);
}

// One layout row: cells whose widths are shares of the row's width (after the spacing between
// them), all of the row's height. Widgets are placed cell by cell; the cursor moves below the row
// when the object goes.
class Row
{
public:
    // Needs at least one ratio. With 616 pixels free, a spacing of 8 and ratios 0.3, 0.5 and 0.2,
    // two gaps leave 600, so the cells are 180, 300 and 120 wide at offsets 0, 188 and 496. Ratios
    // may add up to less than 1, which leaves the right end of the row empty.
    Row(float height, std::initializer_list<float> ratios) : m_height(height)
    {
        const ImGuiStyle& style = ImGui::GetStyle();
        m_origin = ImGui::GetCursorPos();
        float spacing = style.ItemSpacing.x;
        float available = ImGui::GetContentRegionAvail().x - spacing * static_cast<float>(ratios.size() - 1);
        float x = m_origin.x;
        for (float ratio : ratios)
        {
            float width = std::floor(ratio * available);
            m_cells.push_back({x, width});
            x += width + spacing;
        }
    }
    // Sets an absolute position, so the next row starts at the same place whatever the widgets did
    // to the cursor. This is why the callers put each Row in its own block: the next one must be
    // built after this has run.
    ~Row() { ImGui::SetCursorPos(ImVec2(m_origin.x, m_origin.y + m_height + ImGui::GetStyle().ItemSpacing.y)); }
    // A copy would move the cursor a second time when destroyed.
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

    float Height() const { return m_height; }

    // Moves the cursor to the next cell, centring an item of itemHeight vertically; returns the
    // cell's width and its left edge in screen coordinates.
    float Cell(float itemHeight)
    {
        // Asking for more cells than there are reuses the last one instead of reading past the
        // vector.
        const Cell_& cell = m_cells[m_next < m_cells.size() ? m_next : m_cells.size() - 1];
        ++m_next;
        // A 17-pixel item in a 30-pixel row starts floor(6.5) = 6 pixels down; an item taller than
        // the row starts above it.
        ImGui::SetCursorPos(ImVec2(cell.x, m_origin.y + std::floor((m_height - itemHeight) * 0.5f)));
        return cell.width;
    }

private:
    struct Cell_
    {
        // In window coordinates, as SetCursorPos expects, not in screen coordinates.
        float x;
        float width;
    };
    float m_height;
    ImVec2 m_origin;
    std::vector<Cell_> m_cells;
    size_t m_next = 0;
};

// Frame padding that makes framed widgets (edit fields, combo boxes) fill a row's height.
class FillRowHeight
{
public:
    // A framed widget is as high as the font plus twice this padding. For a row of 30 and a font
    // of 13 the padding is floor(8.5) = 8, giving 29. The object must live until the widget is
    // submitted, because its destructor restores the old padding.
    explicit FillRowHeight(float height)
    {
        ImVec2 padding = ImGui::GetStyle().FramePadding;
        padding.y = std::max(0.0f, std::floor((height - ImGui::GetFontSize()) * 0.5f));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    }
    ~FillRowHeight() { ImGui::PopStyleVar(); }
    FillRowHeight(const FillRowHeight&) = delete;
    FillRowHeight& operator=(const FillRowHeight&) = delete;
};

// A left-aligned label, vertically centred in its cell and clipped to it.
void Label(Row& row, const char* text)
{
    float width = row.Cell(ImGui::GetTextLineHeight());
    // Read after Cell has moved the cursor, and in screen coordinates, which PushClipRect needs.
    ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(start, ImVec2(start.x + width, start.y + row.Height()), true);
    ImGui::TextUnformatted(text);
    ImGui::PopClipRect();
}

// Returns true only in the frame of the click. The text is also the widget's ImGui identifier, so
// two buttons with the same text need different windows or ID scopes.
bool Button(Row& row, const char* text)
{
    float width = row.Cell(row.Height());
    return ImGui::Button(text, ImVec2(width, row.Height()));
}

// The text is edited in place in the caller's buffer; size counts the terminating zero. An id that
// starts with "##" shows no label.
void EditField(Row& row, const char* id, char* buffer, size_t size)
{
    FillRowHeight fill(row.Height());
    ImGui::SetNextItemWidth(row.Cell(row.Height()));
    ImGui::InputText(id, buffer, size);
}

// A combo box over the first `count` labels; the selection index is updated in place.
bool Combo(Row& row, const char* id, const std::vector<std::string>& labels, int count, int& index, float itemHeight,
           ImVec2 dropDownSize)
{
    // Leaves before Cell is called, so the row's next widget would take this cell.
    if (count <= 0 || labels.empty())
        return false;
    count = std::min(count, static_cast<int>(labels.size()));
    // Corrects the caller's index even without a click: index 3 with a count of 2 becomes 1, while
    // the function still returns false.
    index = std::clamp(index, 0, count - 1);
    FillRowHeight fill(row.Height());
    ImGui::SetNextItemWidth(row.Cell(row.Height()));
    // Applies to the next window, the drop-down list: its width is fixed and its height may grow
    // up to dropDownSize.y before it scrolls.
    ImGui::SetNextWindowSizeConstraints(ImVec2(dropDownSize.x, 0.0f), dropDownSize);
    bool changed = false;
    if (ImGui::BeginCombo(id, labels[static_cast<size_t>(index)].c_str()))
    {
        for (int i = 0; i < count; ++i)
        {
            bool selected = i == index;
            if (ImGui::Selectable(labels[static_cast<size_t>(i)].c_str(), selected, 0, ImVec2(0.0f, itemHeight)))
            {
                index = i;
                changed = true;
            }
            if (selected)
                ImGui::SetItemDefaultFocus();
        }
        // Called only when BeginCombo returned true, unlike EndChild, which is needed in either
        // case.
        ImGui::EndCombo();
    }
    return changed;
}

// A bordered child window with its title in a header bar.
bool BeginGroup(const char* title, float height)
{
    // The caller must call ImGui::EndChild whatever this returns; false only means that the
    // contents can be skipped. The menu bar flag is what lets BeginMenuBar below succeed, and the
    // title also identifies the child window.
    bool visible = ImGui::BeginChild(title, ImVec2(0.0f, height), true, ImGuiWindowFlags_MenuBar);
    if (ImGui::BeginMenuBar())
    {
        ImGui::TextUnformatted(title);
        ImGui::EndMenuBar();
    }
    return visible;
}

constexpr ImGuiWindowFlags POPUP_FLAGS = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;

// Opens the modal popup `name` at the rectangle; false when ImGui does not show it.
bool BeginFixedPopup(const char* name, ImVec2 position, ImVec2 size)
{
    // This runs in every frame while the popup is wanted, so it opens the popup only if it is not
    // open yet. Opening and beginning must happen at the same ID level, which keeping both here
    // ensures.
    if (!ImGui::IsPopupOpen(name))
        ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(position);
    ImGui::SetNextWindowSize(size);
    return ImGui::BeginPopupModal(name, nullptr, POPUP_FLAGS);
}

}  // namespace

// Keeps the unscaled size beside the scaled one because the drive popup does its arithmetic in
// unscaled units and scales afterwards. No ImGui call is made before Init.
Dlg::Dlg(ConfiguratorPaths paths, int width, int height, float scale)
    : m_model(std::move(paths)), m_width(width), m_height(height), m_scale(scale),
      m_scaledWidth(static_cast<float>(width) * scale), m_scaledHeight(static_cast<float>(height) * scale)
{}

// Call it once only: ScaleAllSizes multiplies the current style values, so a second call at scale
// 1.5 would leave them at 2.25 times. The result is that of the model's own Init.
bool Dlg::Init()
{
    InitStyles();
    // Paddings, spacings and roundings grow with the scale like every other size.
    ImGui::GetStyle().ScaleAllSizes(m_scale);
    return m_model.Init();
}

void Dlg::InitStyles()
{
    ImVec4* colors = ImGui::GetStyle().Colors;
    colors[ImGuiCol_Text] = Color(TEXT_DEFAULT_COLOR);
    colors[ImGuiCol_WindowBg] = Color(WINDOW_BACKGROUND_COLOR);
    // The menu bar colour matters here because BeginGroup draws each group's title in a menu bar.
    for (ImGuiCol header : {ImGuiCol_TitleBg, ImGuiCol_TitleBgActive, ImGuiCol_TitleBgCollapsed, ImGuiCol_MenuBarBg})
        colors[header] = Color(HEADERS_COLOR);
    colors[ImGuiCol_Border] = Color(BORDER_COLOR);
    colors[ImGuiCol_Button] = Color(BUTTON_COLOR);
    colors[ImGuiCol_ButtonHovered] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_ButtonActive] = Color(HIGHLIGHT_COLOR);
    // Toggles, edit fields and combo boxes share ImGui's frame colours.
    colors[ImGuiCol_FrameBg] = Color(CONTROL_BACKGROUND_COLOR);
    colors[ImGuiCol_FrameBgHovered] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_FrameBgActive] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_CheckMark] = Color(TOGGLE_CURSOR_COLOR);
    // Selectable items: selected and hovered in the highlight colour.
    colors[ImGuiCol_Header] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_HeaderHovered] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_HeaderActive] = Color(HIGHLIGHT_COLOR);
    colors[ImGuiCol_ScrollbarBg] = Color(CONTROL_BACKGROUND_COLOR);
    colors[ImGuiCol_ScrollbarGrab] = Color(BUTTON_COLOR);
    colors[ImGuiCol_ScrollbarGrabHovered] = Color(BUTTON_COLOR);
    colors[ImGuiCol_ScrollbarGrabActive] = Color(BUTTON_COLOR);
    // This is the background of the combo boxes' lists; ProcessGui overrides it while it builds
    // the two modal popups.
    colors[ImGuiCol_PopupBg] = Color(POPUP_LIST_BACKGROUND_COLOR);
}

void Dlg::ProcessGui()
{
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(m_scaledWidth, m_scaledHeight));
    constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                       ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin(WINDOW_NAME, nullptr, flags))
    {
        // The popups are built before the groups, so a flag raised by a button further down takes
        // effect in the next frame. Each builder returns whether its popup stays open, and that
        // result is stored back in the flag.
        if (m_model.showDrivePopup || m_model.showAlert)
        {
            ImGui::PushStyleColor(ImGuiCol_PopupBg, Color(POPUP_BACKGROUND_COLOR));
            if (m_model.showDrivePopup)
                m_model.showDrivePopup = BuildSelectDrivePopup(m_model.showDrivePopup);
            if (m_model.showAlert)
                m_model.showAlert = BuildAlertPopup(m_model.showAlert);
            ImGui::PopStyleColor();
        }
        BuildTopologyGroup();
        BuildStorageGroup();
        BuildServiceGroup();
        BuildButtons();
    }
    // Needed even when Begin returned false.
    ImGui::End();
}

void Dlg::BuildTopologyGroup()
{
    const float rowHeight = GetScaled(30);
    const float itemHeight = std::trunc(GetScaled(32));
    const ImVec2 dropDown(GetScaled(200), GetScaled(250));
    if (BeginGroup("Recording system topology", GetScaled(160)))
    {
        {
            Row row(rowHeight, {0.3f, 0.5f, 0.2f});
            Label(row, "The Recording System name:");
            EditField(row, "##systemName", m_model.systemName, sizeof(m_model.systemName));
        }
        {
            Row row(rowHeight, {0.45f, 0.1f, 0.35f});
            Label(row, "The number of the Recorders in the system:");
            // Works on a copy so that a new count reaches the model through SetRecorderCountIndex
            // rather than by a bare write to the field.
            int count = m_model.recorderCountIndex;
            if (Combo(row, "##recorderCount", m_model.recorderLabels, DlgModel::RECORDER_LABEL_COUNT, count, itemHeight,
                      dropDown))
                m_model.SetRecorderCountIndex(count);
        }
        {
            Row row(rowHeight, {0.2f, 0.1f, 0.5f});
            Label(row, "This Recorder ID:");
            // The count index is zero-based, so index 2 means three recorders and offers the first
            // three labels. The count row comes first, so a change there already limits this list
            // in the same frame.
            Combo(row, "##recorderId", m_model.recorderLabels, m_model.recorderCountIndex + 1, m_model.recorderIdIndex,
                  itemHeight, dropDown);
        }
    }
    ImGui::EndChild();
}

void Dlg::BuildStorageGroup()
{
    const float rowHeight = GetScaled(30);
    if (BeginGroup("Storage", GetScaled(120)))
    {
        {
            Row row(rowHeight, {0.2f, 0.6f, 0.2f});
            Label(row, "Recording drives:");
            Label(row, m_model.selectedDrivesText.c_str());
            if (Button(row, "Select"))
                m_model.showDrivePopup = true;
        }
        {
            // The third cell has no width and is never filled, but it still takes one item spacing
            // off the room for the other two.
            Row row(rowHeight, {0.3f, 0.7f, 0.0f});
            Label(row, "Path to General Storage:");
            EditField(row, "##generalStoragePath", m_model.generalStoragePath, sizeof(m_model.generalStoragePath));
        }
    }
    ImGui::EndChild();
}

void Dlg::BuildServiceGroup()
{
    if (BeginGroup("Service control", GetScaled(100)))
    {
        Row row(GetScaled(35), {0.3f, 0.7f});
        Label(row, "Run server at system start:");
        // Called only to place the cursor; the checkbox sizes itself, so the cell width is
        // ignored.
        row.Cell(ImGui::GetFrameHeight());
        // "###" keeps the checkbox's identity while its text changes.
        ImGui::Checkbox(m_model.runAtStartup ? "Yes###runAtStartup" : "No###runAtStartup", &m_model.runAtStartup);
    }
    ImGui::EndChild();
}

void Dlg::BuildButtons()
{
    // The click handlers run in the middle of the frame, after the groups have been drawn, so what
    // they change in the model shows from the next frame on.
    Row row(GetScaled(30), {0.5f, 0.5f});
    if (Button(row, "Apply"))
        m_model.OnApplyButtonClicked();
    if (Button(row, "Cancel"))
        m_model.OnCancelButtonClicked();
}

bool Dlg::BuildSelectDrivePopup(bool show)
{
    if (!show)
        return false;
    // Centred in unscaled units, then scaled: a width of 800 gives (800 - 350) / 2 = 225, which is
    // 337.5 pixels at scale 1.5. The height leaves 64 units above and below.
    ImVec2 position(static_cast<float>((m_width - 350) / 2) * m_scale, GetScaled(64));
    ImVec2 size(GetScaled(350), GetScaled(static_cast<float>(m_height - 128)));
    if (!BeginFixedPopup(DRIVE_POPUP_NAME, position, size))
        return false;
    bool open = true;
    {
        Row row(GetScaled(32), {1.0f});
        Label(row, "Select drives to use for recordings");
    }
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Color(POPUP_LIST_BACKGROUND_COLOR));
    // The list is 96 units lower than the popup, which leaves room for the title row, the button
    // row and the spacing around them.
    if (ImGui::BeginChild("Group", ImVec2(std::trunc(GetScaled(318)), GetScaled(static_cast<float>(m_height - 224))),
                          true))
    {
        const ImVec2 itemSize(std::trunc(GetScaled(286)), GetScaled(18));
        // The two vectors run in parallel; stopping at the shorter one keeps both accesses in
        // range.
        for (size_t j = 0; j < m_model.drives.size() && j < m_model.driveSelected.size(); ++j)
        {
            // Selectable toggles a bool through a pointer, so the stored flag goes through a local
            // and is written back only on a click.
            bool selected = m_model.driveSelected[j] != 0;
            // The index keeps rows with equal labels apart, since ImGui would otherwise identify
            // them by label alone.
            ImGui::PushID(static_cast<int>(j));
            if (ImGui::Selectable(m_model.drives[j].label.c_str(), &selected, 0, itemSize))
                m_model.driveSelected[j] = selected ? 1 : 0;
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    {
        Row row(GetScaled(32), {0.5f, 0.5f});
        if (Button(row, "OK"))
        {
            // The toggles were already written to the model as they were clicked; this call is
            // what makes the model act on them.
            m_model.ConfirmDriveSelection();
            open = false;
        }
        // The toggles stay; only the shown text is not rebuilt.
        if (Button(row, "Cancel"))
            open = false;
    }
    // Must come before EndPopup, as it acts on the popup being built. Returning false alone would
    // clear the model's flag but leave ImGui's popup open.
    if (!open)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return open;
}

bool Dlg::BuildAlertPopup(bool show)
{
    if (!show)
        return false;
    // The alert keeps its size in screen pixels at every scale.
    ImVec2 position(static_cast<float>(m_width - 480) * 0.5f, 64.0f);
    if (!BeginFixedPopup(ALERT_POPUP_NAME, position, ImVec2(480.0f, 150.0f)))
        return false;
    bool open = true;
    {
        // An empty row used as a top margin: its destructor moves the cursor down by 25 pixels
        // plus the item spacing.
        Row row(25.0f, {1.0f});
    }
    // The text takes the room down to the OK row: a failed save names a path and what was done.
    // (Each row ends with the item spacing below it.)
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // Takes off the OK row and two spacings, one below the text and one below that row. With 110
    // pixels left and a spacing of 4, the text gets 110 - 8 - 25 = 77; it never gets less than 50
    // and scrolls if longer.
    const float textHeight = std::max(50.0f, ImGui::GetContentRegionAvail().y - 2.0f * spacing - 25.0f);
    ImGui::BeginChild("alertText", ImVec2(0.0f, textHeight), false);
    // Passed as an argument to "%s" so that a percent sign in the text is not read as a format.
    ImGui::TextWrapped("%s", m_model.alertText.c_str());
    ImGui::EndChild();
    {
        Row row(25.0f, {1.0f});
        if (Button(row, "OK"))
            open = false;
    }
    if (!open)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return open;
}
