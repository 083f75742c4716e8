export interface TextFinding {
  rule_id: string;
  rule_name: string;
  rule_type: string;
  severity: "error" | "warning";
  message: string;
  conflicting_text: string;
  start_position: number;
  end_position: number;
  verified: boolean;
}

export function textFindings(text: string): TextFinding[];
