// The account's destination projects on the service, and the creation of a new one.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback } from "react";
import { useCompanion } from "../../state/store";
import { decodeCreatedProject, decodeProjectList, type CreatedProject, type Project } from "../../client/decode/account";
import { readAnswerJson, serviceFetch } from "../../client/fetching";
import { apiBase } from "../account/endpoints";

export type { Project } from "../../client/decode/account";

export type ProjectsErrorKind = "connectivity" | "server";

export class ProjectsRequestError extends Error {
  constructor(
    readonly kind: ProjectsErrorKind,
    message: string,
  ) {
    super(message);
    this.name = "ProjectsRequestError";
  }
}

export const NOT_SIGNED_IN = "Not signed in";
export const CREATE_WITHOUT_PROJECT = "Create did not return a project";

const projectsAddress = () => `${apiBase()}/v1/projects`;

export function projectsQueryKey(token: string | null): readonly unknown[] {
  return ["projects", token];
}

export async function fetchProjects(token: string): Promise<Project[]> {
  let answer: Response;
  try {
    answer = await serviceFetch(projectsAddress(), { headers: { Authorization: `Bearer ${token}` } });
  } catch {
    throw new ProjectsRequestError("connectivity", "network request failed");
  }
  if (!answer.ok) throw new ProjectsRequestError("server", `HTTP ${answer.status}`);
  return decodeProjectList(await readAnswerJson(answer));
}

export async function postProject(token: string, name: string): Promise<CreatedProject> {
  const answer = await serviceFetch(projectsAddress(), {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ name }),
  });
  if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
  try {
    return decodeCreatedProject(await readAnswerJson(answer));
  } catch {
    throw new Error(CREATE_WITHOUT_PROJECT);
  }
}

export type ProjectsStatus = "idle" | "loading" | "error" | "stale";

export interface ProjectsQuery {
  projects: Project[];
  status: ProjectsStatus;
  errorKind: ProjectsErrorKind | null;
  /** The account's list has been read (it may be stale); until then nothing may be created beside it. */
  known: boolean;
  createProject(name: string): Promise<CreatedProject>;
  /** Loads again; resolves to the new list (empty when the load gives nothing). */
  refresh(): Promise<Project[]>;
  /** Starts a new load and returns at once. */
  retry(): void;
}

const NO_PROJECTS: Project[] = [];

export function useProjects(): ProjectsQuery {
  const token = useCompanion((s) => s.token);
  const queryClient = useQueryClient();
  const query = useQuery({
    queryKey: projectsQueryKey(token),
    queryFn: () => fetchProjects(token as string),
    enabled: token !== null,
  });
  const { refetch } = query;

  const createProject = useCallback(
    async (name: string) => {
      if (!token) throw new Error(NOT_SIGNED_IN);
      const project = await postProject(token, name);
      void queryClient.invalidateQueries({ queryKey: projectsQueryKey(token) });
      return project;
    },
    [queryClient, token],
  );
  // Without a token there is nothing to load (a disabled query would still run on refetch).
  const refresh = useCallback(async () => (token ? ((await refetch()).data ?? []) : []), [refetch, token]);
  const retry = useCallback(() => {
    if (token) void refetch();
  }, [refetch, token]);

  let status: ProjectsStatus = "idle";
  if (token !== null && query.isError) status = query.data !== undefined ? "stale" : "error";
  else if (token !== null && query.isPending && query.isFetching) status = "loading";
  const failure = token !== null && query.isError ? query.error : null;
  const errorKind = failure === null ? null : failure instanceof ProjectsRequestError ? failure.kind : "server";

  const known = token !== null && query.data !== undefined;
  return { projects: token !== null ? (query.data ?? NO_PROJECTS) : NO_PROJECTS, status, errorKind, known, createProject, refresh, retry };
}
