// The main program's upgrade of an older installation behind the core's start-up hooks and
// the side-loaded import's migrated-value hook (the web process only; the indexer runs none).
#pragma once

namespace lumo::shell {

void InstallUpgradeHooks();

}  // namespace lumo::shell
