// Loading shared by the project and vault screens.
import { createResource, createSignal, type Accessor } from "solid-js";
import { getProject } from "../../api/projects";

// The project of the route, with the reason it could not be loaded (null while it loads or once
// it has).
export function createProjectResource(projectId: Accessor<string>) {
  const [loadError, setLoadError] = createSignal<string | null>(null);
  const [project, { mutate, refetch }] = createResource(projectId, async (id) => {
    setLoadError(null);
    try {
      return await getProject(id);
    } catch (e) {
      setLoadError((e instanceof Error && e.message) || "Failed to load project");
      return undefined;
    }
  });
  return { project, loadError, mutate, refetch };
}

// A list that could not be read is not an empty one: the list (empty then) with the reason it
// could not be read, or null once it was.
export function createListResource<T>(screen: string, what: string, id: Accessor<string>, f: (id: string) => Promise<T[]>) {
  const [error, setError] = createSignal<string | null>(null);
  const [list, { refetch }] = createResource(id, async (v) => {
    setError(null);
    try {
      return await f(v);
    } catch (e) {
      console.warn(`[${screen}] failed to load ${what}:`, e);
      setError((e instanceof Error && e.message) || `Failed to load ${what}`);
      return [] as T[];
    }
  });
  return { list, error, refetch };
}

// A list loader that logs a failure under the screen's prefix and shows an empty list instead.
export const orEmpty =
  <T>(screen: string, what: string, f: (id: string) => Promise<T[]>) =>
  async (id: string): Promise<T[]> => {
    try {
      return await f(id);
    } catch (e) {
      console.warn(`[${screen}] failed to load ${what}:`, e);
      return [];
    }
  };
