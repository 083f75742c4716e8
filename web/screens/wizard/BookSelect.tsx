// The wizard's list of the account's books, its own chunk: the list box and its
// positioning code load when the book choice first offers an existing book, not
// with the sign-in step the wizard opens on.
import type { Project } from "../../services/sources/projects";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "../../ui/select";

export interface BookSelectProps {
  projects: readonly Project[];
  defaultProjectId: string | null;
  selection: string | null;
  onSelect(projectId: string): void;
}

export default function BookSelect({ projects, defaultProjectId, selection, onSelect }: BookSelectProps) {
  return (
    <Select value={selection ?? undefined} onValueChange={onSelect}>
      <SelectTrigger aria-label="Book for this manuscript" className="w-full">
        <SelectValue placeholder="Choose a book" />
      </SelectTrigger>
      <SelectContent>
        {projects.map((project) => (
          <SelectItem key={project.id} value={project.id}>
            {project.id === defaultProjectId ? `${project.name} (default)` : project.name}
          </SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}
