// The front end's side of preferences, scans and the workspace: what engine creation and
// shutdown call so that the preferences store is loaded, the stored scans are found again and
// the workspace can move. The host operations themselves are in vkengine.h.
#pragma once

struct VKEngine;
struct ScanWorkspace;

// Points the preferences store at the application-data folder and loads "settings.ini".
// 0, or kVKStatusFailed when the file was invalid (the engine then runs with default
// properties).
int vk_prefs_open(VKEngine *engine);
// Saves pending changes (shutdown).
void vk_prefs_close(VKEngine *engine);

// Makes the workspace object of engine->workspaceDir, registers the scan contexts' reactions
// and loads the scans stored there. The number of scans loaded, or kVKStatusFailed when the
// workspace object cannot be made.
int vk_scans_open(VKEngine *engine);
// Forgets the workspace object; call after "EngineQuitting" has freed the scan contexts.
void vk_scans_close(VKEngine *engine);
// The engine's workspace object (null before vk_scans_open).
ScanWorkspace *vk_workspace(VKEngine *engine);
