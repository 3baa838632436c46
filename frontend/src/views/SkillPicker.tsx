import { skillSuggestions, type SkillEntryView } from "../logic/skillInvocation";
import type { SkillCatalogView } from "../logic/settingsSkills";

/** The "/" list of the composer: the installed, enabled skills whose name starts as typed. A pick
 *  puts "/name " in the composer, for the arguments to follow. */
export function SkillPicker({ text, catalog, onPick }: { text: string; catalog: SkillCatalogView; onPick: (skill: SkillEntryView) => void }) {
  const list = skillSuggestions(text, catalog);
  if (list.length === 0) return null;
  return (
    <ul className="skill-picker" role="listbox" aria-label="Skills">
      {list.map((k) => (
        <li key={k.skillId} role="option" aria-selected={false}>
          <button type="button" data-action="skill.pick" data-skill-pick={k.invocationName} title={k.description} onClick={() => onPick(k)}>
            <span className="skill-pick-name">/{k.invocationName}</span> <span className="muted">{k.description}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
