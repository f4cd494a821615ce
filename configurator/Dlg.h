// The configurator dialog drawn with Dear ImGui: one window covering the whole X window with
// three titled groups (topology, storage, service control), Apply and Cancel, the drive-selection
// popup and the alert. Sizes are logical pixels times the scale, except the alert's.
//
// Threads: the main thread only, with the ImGui context current (the window host owns it).
#pragma once

#include "configurator/DlgModel.h"

class Dlg
{
public:
    Dlg(ConfiguratorPaths paths, int width, int height, float scale);

    // Colours and the model (configuration values, drives, autostart state). False when the
    // dialog cannot be built ("Failed to init dialog" is logged).
    bool Init();
    // Applies the dialog's colour table to the current ImGui style.
    static void InitStyles();
    // Builds the whole dialog for one frame.
    void ProcessGui();
    // Apply saved or Cancel was pressed.
    bool Finished() const { return m_model.Finished(); }

private:
    bool BuildSelectDrivePopup(bool show);
    bool BuildAlertPopup(bool show);
    void BuildTopologyGroup();
    void BuildStorageGroup();
    void BuildServiceGroup();
    void BuildButtons();
    float GetScaled(float value) const { return value * m_scale; }

    DlgModel m_model;
    int m_width;
    int m_height;
    float m_scale;
    float m_scaledWidth;
    float m_scaledHeight;
};
