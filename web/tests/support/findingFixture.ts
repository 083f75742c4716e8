// One finding for the screen tests: a verified excerpt in "Chapter 1", fields replaced as asked.
import type { Finding } from "../../state/findings";

export function makeFinding(over: Partial<Finding> = {}): Finding {
  return {
    id: "f1",
    sourceUnit: "Chapter 1",
    severity: "warning",
    message: "Eye colour differs.",
    excerpt: "green eyes",
    excerptVerified: true,
    canonContext: { ruleId: "rule/1", ruleName: "Eye colour", ruleType: "character" },
    confidence: null,
    provenance: null,
    canonEvidence: null,
    povCharacterId: null,
    factEntityId: null,
    conflictType: null,
    storyPositionOrdinal: null,
    ...over,
  };
}
