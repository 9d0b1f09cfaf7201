// Who may do what in a project.
import { forbidden, notFound } from '../errors.js';

// The caller's access to a project: { project, role } for a member; a 403 for anyone else and a
// 404 for an unknown project. The native tests' user may also use project ids that name no
// project (the take routes only): it then counts as their owner.
export async function projectAccess(ctx, user, projectId) {
  const project = await ctx.store.project(projectId);
  if (!project) {
    if (user.scaffold) return { project: null, role: 'owner', scaffold: true };
    throw notFound('project not found');
  }
  const member = await ctx.store.member(project.id, user.id);
  if (!member) throw forbidden('You are not a member of this project');
  return { project, role: member.role, scaffold: false };
}

export function requireOwner(access, what) {
  if (access.role !== 'owner') throw forbidden(`Only the project owner can ${what}`);
}
