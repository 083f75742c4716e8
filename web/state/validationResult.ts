// The service's validation result, as far as the page's models read it.

export interface SourceAttestation {
  document_name?: string | null;
  [key: string]: unknown;
}

export interface CanonEvidence {
  verified?: boolean;
  quote?: string | null;
  position?: number | null;
  end_position?: number | null;
  [key: string]: unknown;
}

export interface ValidationIssue {
  rule_id?: string;
  rule_name?: string;
  rule_type?: string;
  message?: string;
  conflicting_text?: string | null;
  start_position?: number | null;
  end_position?: number | null;
  verified?: boolean;
  excerpt_verified?: boolean;
  confidence?: number | null;
  source_attestation?: SourceAttestation | null;
  canon_evidence?: CanonEvidence | null;
  pov_character_id?: string | null;
  fact_entity_id?: string | null;
  conflict_type?: string | null;
  story_position_ordinal?: number | null;
  [key: string]: unknown;
}

export interface ValidationResult {
  is_valid: boolean;
  errors: ValidationIssue[];
  warnings: ValidationIssue[];
  info: ValidationIssue[];
  rules_checked?: number | null;
  rules_unexamined?: number | null;
  total_issues?: number;
  request_id?: string;
  cached?: boolean;
  validation_ms?: number;
  canon_version?: string | number | null;
  checked_at?: string | null;
  attestations?: unknown[];
  [key: string]: unknown;
}
