// The views of the manuscript road (adding, first-check coverage, copy and
// relink decisions) that the dashboard and the sources list place but do not
// own. The app shell hands them in; a missing one is left out of the layout.
import { createContext, useContext, type ComponentType } from "react";
import type { ValidationResult } from "../client/validation";

export interface RoadViews {
  AddManuscriptWizard?: ComponentType<{ onComplete: () => void; onOpenSettings: () => void; onCancel: () => void }>;
  CoverageSummary?: ComponentType<{ results: ValidationResult | null; scopedUnit: string | null }>;
  IdentityConflictCard?: ComponentType<{ path: string }>;
  RelinkCard?: ComponentType<{ path: string; onRelinked: (newPath: string) => void }>;
}

export const RoadViewsContext = createContext<RoadViews>({});

export const useRoadViews = () => useContext(RoadViewsContext);
